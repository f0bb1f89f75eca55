#include "remote/mcp_core/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "mcp_peer.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;

// Layouts and number forms the pretty text must share with Python's json.dumps.
const std::pair<const char*, const char*> kPrettyCases[] = {
    {"empty_object", "{}"},
    {"empty_array", "[]"},
    {"scalar", "\"plain\""},
    {"keys_byte_order", R"({"b":1,"B":2,"_":3,"a":{"z":[],"y":{}},"idem_key":null,"host_id":"h"})"},
    {"nesting", R"({"list":[1,[2,[3,{"k":[{}]}]],{"m":true}],"n":false})"},
    {"strings", R"({"q":"say \"}]\" then \\ and \/","ctl":"\u0001\b\f\n\r\t\u001f","cjk":"中文 ✓ 😀","del":"\u007f"})"},
    {"integers", R"([0,-1,9007199254740993,-9223372036854775808,18446744073709551615])"},
    {"floats", R"([1.5,-0.0,0.1,100000.0,1e15,1e16,1.2345678901234568e17,0.0001,0.00001,1e-7,3.14159,2.5e300])"},
};

TEST(McpJsonText, PrettyTextEqualsPythonJsonDumps) {
  test::TempDir dir("tavo-mcp-json");
  for (const auto& [name, text] : kPrettyCases) test::put_file(dir / (std::string(name) + ".json"), text);
  const auto peer = test::run_mcp_json_peer({"pretty", dir.path().string()});
  ASSERT_TRUE(peer.exited_ok);
  for (const auto& [name, text] : kPrettyCases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(peer.values.count(std::string(name) + ".json"), 1u);
    EXPECT_EQ(pretty_json(json::parse(text)), test::slurp(dir / (std::string(name) + ".py.txt")));
  }
}

TEST(McpJsonText, CompactTextSortsKeysAndRepairsBrokenText) {
  json::object o;
  o["z"] = 1;
  o["a"] = json::array{"x", json::object{{"d", 2}, {"c", 3}}};
  o["bad"] = std::string("ok\xff\xc3", 4);
  const std::string text = compact_json(o);
  EXPECT_EQ(text, "{\"a\":[\"x\",{\"c\":3,\"d\":2}],\"bad\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"z\":1}");
  EXPECT_EQ(compact_json_size(o, 1 << 20), text.size());
  EXPECT_EQ(json::parse(text).at("bad").as_string(), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_GT(compact_json_size(o, 5), 5u);  // counting stops past the cap

  // The exact form keeps the bytes, so two different values never write alike.
  std::string exact;
  append_exact_json(exact, o, "z");
  EXPECT_EQ(exact, "{\"a\":[\"x\",{\"c\":3,\"d\":2}],\"bad\":\"ok\xff\xc3\"}");
}

TEST(McpJsonText, CompactSizeCountsEscapes) {
  for (const char* text : {R"({"a":"\u0000\n\"\\x","b":[1.5,-2,null,true,{}],"c":"中"})", "[]", "\"\"", "1e16"}) {
    SCOPED_TRACE(text);
    const json::value v = json::parse(text);
    EXPECT_EQ(compact_json_size(v, 1 << 20), compact_json(v).size());
  }
  // Long plain runs are counted in words of eight bytes: a character that must be escaped
  // counts wherever it falls in a word, and the characters next to the limits do not.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", " ", "!", "~", "\x7f", "\xc3\xa9"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'A');
      text.replace(at, 1, special);
      SCOPED_TRACE(testing::Message() << "byte " << at << " of " << text.size());
      const json::value v = json::string(text);
      EXPECT_EQ(compact_json_size(v, 1 << 20), compact_json(v).size());
    }
  }
}

TEST(McpJsonText, DepthScan) {
  const auto nested = [](int n, char open) { return std::string(static_cast<std::size_t>(n), open); };
  struct Case {
    std::string text;
    bool too_deep;
  };
  const Case cases[] = {
      {nested(32, '['), false},
      {nested(33, '['), true},
      {nested(16, '{') + nested(17, '['), true},
      {"[\"" + nested(40, '[') + "\"]", false},               // brackets inside a string
      {"[\"\\\"" + nested(40, '{') + "\"]", false},           // after an escaped quote, still inside
      {"\"\\\\\"" + nested(33, '['), true},                    // an escaped backslash ends the escape
      {"]]]", false},
      {nested(40, ']') + nested(32, '['), false},              // never below zero
      {nested(20, '[') + nested(20, ']') + nested(32, '['), false},
      // Long strings, read in words: what ends them is found wherever it falls.
      {"[\"" + std::string(101, 'x') + "\\\"" + nested(40, '[') + "\"]", false},
      {"[\"" + std::string(101, 'x') + "\\\\\"" + nested(40, '['), true},
      {"[\"" + std::string(64, 'x') + "\"" + nested(32, '['), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_json_depth(c.text), c.too_deep);
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core
