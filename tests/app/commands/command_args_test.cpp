// Reading the page's argument text: what the body itself may be, repeated keys (the last
// counts, at every depth, as in a parsed document) and numbers at the edges of a kind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_args.hpp"

namespace tavo::app::commands {
namespace {

std::string outcome(std::string_view name, std::string_view payload) {
  auto r = read_command_args(*find_command(name), payload);
  return r ? "OK" : "ERR " + r.error();
}

TEST(CommandArgs, TheBodyAndItsKeys) {
  constexpr std::string_view kPointer = "send_remote_pointer";
  struct Case {
    std::string_view payload;
    std::string_view want;
  };
  const Case kCases[] = {
      {R"({"hostId":"h1","relative":false,"buttons":1,"xOrDx":640,"yOrDy":360})", "OK"},
      {"", "ERR invalid args `hostId` for command `send_remote_pointer`: command send_remote_pointer missing required key hostId"},
      {" \r\n\t", "ERR invalid args `hostId` for command `send_remote_pointer`: command send_remote_pointer missing required key hostId"},
      {"[1]", "ERR INVALID_ARGUMENT: the body is not a JSON object"},
      {"null", "ERR INVALID_ARGUMENT: the body is not a JSON object"},
      {R"({"hostId":"h1")", "ERR INVALID_ARGUMENT: the body is not a JSON object: EOF while parsing an object at line 1 column 14"},
      {"{} {}", "ERR INVALID_ARGUMENT: the body is not a JSON object: trailing characters at line 1 column 4"},
      {"{\"hostId\":\"\xff\"}", "ERR INVALID_ARGUMENT: the body is not a JSON object: invalid UTF-8"},
      {R"({"hostId":5,"relative":false,"buttons":1,"xOrDx":640,"yOrDy":360,"hostId":"h1"})", "OK"},
      {R"({"hostId":"h1","relative":false,"buttons":1,"xOrDx":640,"yOrDy":360,"hostId":5})",
       "ERR invalid args `hostId` for command `send_remote_pointer`: invalid type: integer `5`, expected a string"},
      {R"({"hostId":"h1","relative":false,"buttons":1.5,"xOrDx":640,"yOrDy":360})",
       "ERR invalid args `buttons` for command `send_remote_pointer`: invalid type: floating point `1.5`, expected u8"},
      {R"({"hostId":"h1","relative":false,"buttons":1,"xOrDx":-0,"yOrDy":360})",
       "ERR invalid args `xOrDx` for command `send_remote_pointer`: invalid type: floating point `-0.0`, expected i32"},
      {R"({"hostId":"h1","relative":false,"buttons":1,"xOrDx":-2147483649,"yOrDy":360})",
       "ERR invalid args `xOrDx` for command `send_remote_pointer`: invalid value: integer `-2147483649`, expected i32"},
      {R"({"hostId":"h\u00e9\ud83d\ude00","relative":false,"buttons":255,"xOrDx":-2147483648,"yOrDy":2147483647})", "OK"},
  };
  for (const auto& c : kCases) EXPECT_EQ(outcome(kPointer, c.payload), c.want) << c.payload;
}

TEST(CommandArgs, RepeatedKeysInsideARecordKeepTheLast) {
  constexpr std::string_view kWindow = "open_standalone_remote_window";
  const auto args = read_command_args(
      *find_command(kWindow),
      R"({"launch":{"host":1,"target":"t","package_name":"p","standalone":true,"host":"h"}})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->get<proto::url::RemoteAppLaunchUri>(0).host, "h");
  EXPECT_EQ(outcome(kWindow, R"({"launch":{"host":"h","target":"t","package_name":"p","standalone":true,"standalone":"x"}})"),
            "ERR invalid args `launch` for command `open_standalone_remote_window`: invalid type: string \"x\", expected a "
            "boolean");
}

// The values themselves, for each kind of scalar and where a repeated key's earlier value
// was read before a later one replaced or cleared it.
TEST(CommandArgs, ValuesAsRead) {
  auto read = [](std::string_view name, std::string_view payload) {
    auto r = read_command_args(*find_command(name), payload);
    EXPECT_TRUE(r) << payload << ": " << r.error();
    return r ? *r : CommandArgs{};
  };
  const auto pointer = read("send_remote_pointer", R"({"yOrDy":-360,"xOrDx":640,"buttons":255,"relative":true,"hostId":"h\u00e9"})");
  EXPECT_EQ(pointer.text(0), "h\xc3\xa9");
  EXPECT_TRUE(pointer.boolean(1));
  EXPECT_EQ(pointer.unsigned_int(2), 255u);
  EXPECT_EQ(pointer.signed_int(3), 640);
  EXPECT_EQ(pointer.signed_int(4), -360);
  EXPECT_FALSE(pointer.given(5));  // @clients

  const auto wheel = read("send_remote_wheel", R"({"hostId":"h","lineUnits":false,"dx":1.5,"dy":-2})");
  EXPECT_EQ(wheel.number(2), 1.5);
  EXPECT_EQ(wheel.number(3), -2.0);

  struct Case {
    std::string_view payload;
    std::optional<std::string> max_lines;  // as text, to compare one optional
    std::optional<bool> warn_only;
  };
  const Case kOptional[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"maxLines":7,"warnOnly":true})", "7", true},
      {R"({"maxLines":7,"maxLines":null,"warnOnly":true,"warnOnly":null})", std::nullopt, std::nullopt},
      {R"({"maxLines":null,"maxLines":8,"warnOnly":"x","warnOnly":false})", "8", false},
      {R"({"maxLines":"x","maxLines":18446744073709551615})", "18446744073709551615", std::nullopt},
  };
  for (const auto& c : kOptional) {
    const auto args = read("get_diagnostic_log_snapshot", c.payload);
    const auto lines = args.opt_unsigned(0);
    EXPECT_EQ(lines ? std::optional(std::to_string(*lines)) : std::nullopt, c.max_lines) << c.payload;
    EXPECT_EQ(args.opt_bool(1), c.warn_only) << c.payload;
  }

  // A record kept out of line survives a copy of the arguments.
  const auto window = read("open_standalone_remote_window",
                           R"({"launch":{"host":"h","target":"t","package_name":"p","standalone":true}})");
  const CommandArgs copy = window;
  EXPECT_EQ(copy.get<proto::url::RemoteAppLaunchUri>(0).package_name, "p");
  EXPECT_EQ(window.get<proto::url::RemoteAppLaunchUri>(0).target, "t");
}

}  // namespace
}  // namespace tavo::app::commands
