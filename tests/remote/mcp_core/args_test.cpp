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

TEST(McpArgs, LoopbackBindAddresses) {
  struct Case {
    const char* given;
    const char* address;  // nullptr: refused
    const char* error;
  };
  const Case cases[] = {
      {"", "127.0.0.1", nullptr},
      {"  ", "127.0.0.1", nullptr},
      {"LocalHost", "127.0.0.1", nullptr},
      {"[::1]", "::1", nullptr},
      {"0:0:0:0:0:0:0:1", "::1", nullptr},
      {" 127.0.0.2 ", "127.0.0.2", nullptr},
      {"127.255.255.254", "127.255.255.254", nullptr},
      {"0.0.0.0", nullptr, "non-loopback bind_ip '0.0.0.0' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)"},
      {"192.168.1.5", nullptr, "non-loopback bind_ip '192.168.1.5' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)"},
      {"::", nullptr, "non-loopback bind_ip '::' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)"},
      {"::ffff:127.0.0.1", nullptr, "non-loopback bind_ip '::ffff:127.0.0.1' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)"},
      {"[::1", nullptr, "invalid bind_ip '[::1'; expected loopback IP such as 127.0.0.1 or ::1"},
      {"example.test", nullptr, "invalid bind_ip 'example.test'; expected loopback IP such as 127.0.0.1 or ::1"},
      {"127.1", nullptr, "invalid bind_ip '127.1'; expected loopback IP such as 127.0.0.1 or ::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto got = normalize_loopback_bind_ip(c.given);
    if (c.address) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.address);
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core
