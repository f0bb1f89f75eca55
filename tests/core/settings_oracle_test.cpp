// The settings reader against serde's derive over the same field table (the serde peer):
// golden files and seeded mutations of them read to the same settings, written back in
// the same pretty layout, or fail with the same text.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/storage_settings.hpp"
#include "json/writer.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::core {
namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(SettingsOracle, GoldensAndMutationsAgreeWithSerde) {
  std::string why;
  if (!test::serde_oracle_available(why)) GTEST_SKIP() << why;
  ::setenv("LC_ALL", "de_AT.UTF-8", 1);  // the peer inherits it: both detect "de-AT"
  AppSettings changed;
  changed.remote_port = 20000;
  changed.shared_dir = "/home/u/shared \"x\"";
  changed.default_resolution = {720, 1280};
  changed.language = "zh-CN";
  const std::vector<std::string> goldens = {
      "{}",
      json::write_record_text_indented(AppSettings{}),
      json::write_record_text_indented(changed),
      R"({"schema_version":1,"adb_compat_enabled":false,"theme":"light","foo":[1,{"x":2}]})",
      R"({"language":"fr","language":"de","mcp_port":17581})",
      R"({"remote_port":70000})",
      R"({"default_cores":300})",
      R"({"theme":null})",
      R"({"default_resolution":[1]})",
      R"({"default_resolution":[1,2,3]})",
      R"({"background_frame_cap":2.5})",
      R"({"shared_dir":7})",
      "[1, 2]",
      "{",
      "  {\"tos_acknowledged\": true}  ",
  };
  const auto cases = test::serde_oracle_mutants(goldens, {"null", "1", "-1", "\"x\"", "[]", "{}", "true", "70000"});
  test::expect_agreement_with_serde_oracle(
      cases, "vm_settings",
      [](const std::string& text) {
        auto r = migrate_settings(text);
        if (!r) return "ERR " + r.error().error;
        return "OK " + escaped(json::write_record_text_indented(*r));
      },
      [](const std::string&, const std::string&) { return false; });
  ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace tavo::core
