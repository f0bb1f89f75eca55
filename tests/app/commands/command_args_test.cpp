// Reading the page's argument text: what the body itself may be, repeated keys (the last
// counts, at every depth, as in a parsed document) and numbers at the edges of a kind.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavo::app::commands
