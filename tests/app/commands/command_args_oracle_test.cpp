// The argument frame against serde: a corpus of argument objects per command, each
// argument in turn given a hostile value, read by our frame and by serde_json's derive
// under the same signature; the outcomes must be the same texts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/commands/command_args.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::app::commands {
namespace {

// Kinds serde reads in the peer; commands with other record arguments are read by
// record tests of their own.
const std::map<ArgKind, std::string>& valid_values() {
  static const std::map<ArgKind, std::string> values = {
      {ArgKind::text, R"("s")"},
      {ArgKind::boolean, "true"},
      {ArgKind::u8, "7"},
      {ArgKind::u16, "7"},
      {ArgKind::u32, "7"},
      {ArgKind::u64, "7"},
      {ArgKind::i16, "-7"},
      {ArgKind::i32, "-7"},
      {ArgKind::f32, "1.5"},
      {ArgKind::f64, "1.5"},
      {ArgKind::text_list, R"(["a"])"},
      {ArgKind::bytes, "[1,2]"},
      {ArgKind::touch_slots, R"([{"slot":0,"tracking_id":1,"x":2,"y":3,"pressure":1000},[1,-1,2,3,0]])"},
      {ArgKind::launch_uri, R"({"host":"h","target":"t","package_name":"p","standalone":true})"},
      {ArgKind::feedback, R"({"product":"p","description":"d"})"},
      {ArgKind::feedback_tickets, R"([{"feedback_id":"f","lookup_token":"t"}])"},
  };
  return values;
}

// Whole and huge floating-point numbers are left out: the JSON engine describes them as
// current serde does ("5.0", "1e+40"), the packaged serde peer as its older release does
// ("5", "10000...").
constexpr std::string_view kHostile[] = {
    "5", R"("x")", "null", "true", "1.5", "-2.25", "-1", "256", "65536", "-32769", "2147483648", "4294967296",
    "18446744073709551615", "-9223372036854775808", "[]", "{}", R"([1,"a"])", "[256]", R"([{"slot":-1}])",
    R"({"product":"p"})", R"({"host":"h","target":"t","package_name":"p","standalone":"yes"})",
    R"([{"feedback_id":"f"}])", R"([{"slot":0,"tracking_id":1,"x":2,"y":3}])", R"({"product":"p","description":"d","system_info":{"memory_gb":-1}})",
};

std::string signature(const CommandDef& def) {
  std::string s(def.name);
  s += '|';
  for (const auto& a : def.args) {
    if (s.back() != '|') s += ' ';
    if (is_handle(a.kind)) {
      s += arg_kind_word(a.kind);
      continue;
    }
    s += std::string(a.key) + ":" + std::string(arg_kind_word(a.kind)) + (a.optional ? "?" : "");
  }
  return s;
}

std::string object_text(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string s = "{";
  for (const auto& [k, v] : members) {
    if (s.size() > 1) s += ',';
    s += '"' + k + "\":" + v;
  }
  return s + "}";
}

TEST(CommandArgsOracle, ErrorTextsAreSerdes) {
  std::string why;
  if (!test::serde_oracle_available(why)) GTEST_SKIP() << why;
  struct Case {
    const CommandDef* def;
    std::string payload;
  };
  std::vector<Case> cases;
  for (const auto& def : command_table()) {
    std::vector<std::pair<std::string, std::string>> base;
    bool readable = true;
    for (const auto& a : def.args) {
      if (is_handle(a.kind)) continue;
      auto it = valid_values().find(a.kind);
      if (it == valid_values().end()) readable = false;
      else base.emplace_back(std::string(a.key), it->second);
    }
    if (!readable) continue;
    cases.push_back({&def, "{}"});
    cases.push_back({&def, object_text(base)});
    for (std::size_t i = 0; i < base.size(); ++i) {
      for (auto hostile : kHostile) {
        auto members = base;
        members[i].second = hostile;
        cases.push_back({&def, object_text(members)});
      }
      auto without = base;  // this one missing, the later ones present
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
      cases.push_back({&def, object_text(without)});
    }
  }
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(signature(*c.def) + "\n" + c.payload);
  const auto answers = test::run_serde_oracle(texts, "command_args");
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto ours = read_command_args(*cases[i].def, cases[i].payload);
    const std::string line = ours ? "OK" : "ERR " + ours.error();
    EXPECT_EQ(line, answers[i]) << texts[i];
  }
}

}  // namespace
}  // namespace tavo::app::commands
