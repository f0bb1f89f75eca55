#include "remote/mcp_core/args.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;

TEST(McpArgs, RequiredNumbersAndStrings) {
  const json::value args = json::parse(R"({"i":3,"n":-3,"f":3.5,"e":1e3,"s":"3","z":null,"b":true,
                                           "space":" ","empty":"","seven":7})");
  for (const char* key : {"i", "n", "f", "e"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(required_f64(args, key));
  }
  EXPECT_EQ(*required_f64(args, "n"), -3.0);
  for (const char* key : {"s", "z", "b", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(required_f64(args, key).error(),
              invalid_argument("missing or non-finite numeric argument '" + std::string(key) + "'"));
  }
  EXPECT_EQ(*required_str(args, "space"), " ");
  for (const char* key : {"empty", "seven", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(required_str(args, key).error().message,
              "missing or empty required string argument '" + std::string(key) + "'");
  }
  // Arguments that are no object have no members.
  EXPECT_FALSE(required_str(json::parse(R"(["space"])"), "space"));
}

TEST(McpArgs, StringLists) {
  const json::value args = json::parse(R"({"ok":["a","",""],"null":null,"text":"a","mixed":["a",1]})");
  EXPECT_EQ(*parse_optional_string_vec(args, "ok"), (std::vector<std::string>{"a", "", ""}));
  EXPECT_TRUE(parse_optional_string_vec(args, "null")->empty());
  EXPECT_TRUE(parse_optional_string_vec(args, "missing")->empty());
  EXPECT_EQ(parse_optional_string_vec(args, "text").error().message, "'text' must be an array of strings");
  EXPECT_EQ(parse_optional_string_vec(args, "mixed").error().message, "all elements of 'mixed' must be strings");
}

TEST(McpArgs, EnvironmentMaps) {
  const auto env = parse_optional_env_map(json::parse(R"({"e":{" PATH ":"/bin","N":5,"B":false,"F":1.5}})"), "e");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"B", "false"}, {"F", "1.5"}, {"N", "5"}, {"PATH", "/bin"}}));
  struct Case {
    const char* env;
    const char* message;
  };
  const Case refused[] = {
      {R"({"A=B":"x"})", "invalid environment variable name 'A=B'"},
      {R"({"":"x"})", "invalid environment variable name ''"},
      {R"({"   ":"x"})", "invalid environment variable name '   '"},
      {R"({"A\u0000":"x"})", "invalid environment variable name 'A\0'"},
      {R"({"A":null})", "env['A'] must be a string"},
      {R"({"A":[1]})", "env['A'] must be a string"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.env);
    const auto got = parse_optional_env_map(json::parse(std::string(R"({"vars":)") + c.env + "}"), "vars");
    ASSERT_FALSE(got);
    if (std::string_view(c.env).find("\\u0000") != std::string_view::npos) {
      EXPECT_EQ(got.error().message, std::string("invalid environment variable name 'A\0'", 38));
    } else {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  EXPECT_EQ(parse_optional_env_map(json::parse(R"({"vars":"PATH=/bin"})"), "vars").error().message,
            "'vars' must be a JSON object mapping env var names to string values");
  EXPECT_TRUE(parse_optional_env_map(json::parse(R"({"vars":null})"), "vars")->empty());
}

// The tool reads its bind address with the client's one reader (so that what it lets
// through is what the forward binds) and says why in its own words.
TEST(McpArgs, LoopbackBindAddresses) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view given;
    std::string_view address;  // "" when refused
    std::string error;
  };
  constexpr std::string_view kInvalid = "; expected loopback IP such as 127.0.0.1 or ::1";
  const auto control = [&](std::string_view named) {
    return "invalid bind_ip: it holds the control character " + std::string(named) + std::string(kInvalid);
  };
  const auto invalid = [&](std::string_view given) {
    return "invalid bind_ip '" + std::string(given) + "'" + std::string(kInvalid);
  };
  const auto non_loopback = [](std::string_view given) {
    return "non-loopback bind_ip '" + std::string(given) +
           "' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)";
  };
  const Case cases[] = {
      {"", "127.0.0.1", ""},
      {"  ", "127.0.0.1", ""},
      {"LocalHost", "127.0.0.1", ""},
      {"[::1]", "::1", ""},
      {"0:0:0:0:0:0:0:1", "::1", ""},
      {" 127.0.0.2 ", "127.0.0.2", ""},
      {"127.255.255.254", "127.255.255.254", ""},
      {"127.0.0.1\xc2\xa0", "127.0.0.1", ""},  // a no-break space is white space, not a control
      {"::ffff:127.0.0.1", "127.0.0.1", ""},   // the address the forward binds
      {"0.0.0.0", "", non_loopback("0.0.0.0")},
      {"192.168.1.5", "", non_loopback("192.168.1.5")},
      {"::", "", non_loopback("::")},
      {"::ffff:10.0.0.1", "", non_loopback("::ffff:10.0.0.1")},
      {"[::1", "", invalid("[::1")},
      {"example.test", "", invalid("example.test")},
      {"127.1", "", invalid("127.1")},
      {"[]", "", invalid("[]")},
      {"[ ::1 ]", "", invalid("[ ::1 ]")},
      {"::1%lo", "", invalid("::1%lo")},
      {"[::1%lo]", "", invalid("[::1%lo]")},
      {"fe80::1%eth0", "", invalid("fe80::1%eth0")},
      // Control characters anywhere, each named where it stands; none is trimmed off.
      {"127.0.0.1\0evil.example"sv, "", control("U+0000 at byte 9")},
      {"::1\0x"sv, "", control("U+0000 at byte 3")},
      {"10.0.0.1\0"sv, "", control("U+0000 at byte 8")},
      {"\x01" "127.0.0.1", "", control("U+0001 at byte 0")},
      {"127.0.0.1\t", "", control("U+0009 at byte 9")},
      {"127.0.0.1\n", "", control("U+000A at byte 9")},
      {"127.0.0.1\r\n", "", control("U+000D at byte 9")},
      {"\x1b[0m::1", "", control("U+001B at byte 0")},
      {"[::1]\x1f", "", control("U+001F at byte 5")},
      {"localhost\x7f", "", control("U+007F at byte 9")},
      {"127.0.0.1\xc2\x80", "", control("U+0080 at byte 9")},
      {"127.0.0.1\xc2\x85", "", control("U+0085 at byte 9")},
      {" \xc2\x9f" "127.0.0.1", "", control("U+009F at byte 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.given)));
    const auto got = normalize_loopback_bind_ip(c.given);
    if (!c.address.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.address);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core
