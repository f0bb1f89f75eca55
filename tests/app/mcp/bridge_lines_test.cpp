#include "app/mcp/bridge_lines.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"

namespace tavo::app::mcp {
namespace {

namespace json = boost::json;

std::vector<BridgeLine> split(std::string_view input, std::size_t piece) {
  BridgeLineSplitter splitter;
  std::vector<BridgeLine> out;
  for (std::size_t at = 0; at < input.size(); at += piece) splitter.feed(input.substr(at, piece), out);
  if (auto last = splitter.finish()) out.push_back(std::move(*last));
  return out;
}

TEST(BridgeLines, SplitsAnywhereAndKeepsALineBounded) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nbc\n", {"a", "bc"}},
      {"a\n\nlast", {"a", "", "last"}},
      {"\r\n x \n", {"\r", " x "}},
      {"", {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, c.input.size() + 1}) {
      SCOPED_TRACE(c.input + " in pieces of " + std::to_string(piece));
      std::vector<std::string> texts;
      for (const auto& line : split(c.input, piece)) {
        EXPECT_FALSE(line.cut_off);
        texts.push_back(line.text);
      }
      EXPECT_EQ(texts, c.lines);
    }
  }
  // A line far over the bound keeps one byte more than the bound, and the next line is whole.
  const std::string huge(3 * kMaxBridgeLineBytes, 'x');
  const auto lines = split(huge + "\n{}\n", 65536);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.size(), kMaxBridgeLineBytes + 1);
  EXPECT_TRUE(lines[0].cut_off);
  EXPECT_EQ(lines[1].text, "{}");
  EXPECT_FALSE(lines[1].cut_off);
}

TEST(BridgeLines, JudgesEachLine) {
  const std::string too_large = bridge_line_error("MESSAGE_TOO_LARGE: MCP request exceeds 512 KiB hard limit");
  const std::string too_deep = bridge_line_error("INVALID_ARGUMENT: JSON nesting depth exceeds 32");
  const auto with_id = [](std::string line, json::value id) {
    const auto start = line.find(R"("id":null)");
    return line.replace(start, 9, "\"id\":" + json::serialize(id));
  };
  const std::string big(kMaxBridgeLineBytes, 'a');
  struct Case {
    std::string line;
    bool cut_off;
    std::string want;  // "skip", "fatal", a line error, or "message <id>" / "notification"
  };
  const Case cases[] = {
      {"", false, "skip"},
      {" \t\r", false, "skip"},
      {"not json", false, "fatal"},
      {"{\"id\":1", false, "fatal"},
      {std::string(kMaxBridgeLineBytes + 1, ' ') + "{}", false, "notification"},
      {"\"" + std::string(kMaxBridgeLineBytes - 2, 'a') + "\"", false, "notification"},
      {"\"" + std::string(kMaxBridgeLineBytes - 2, 'a') + "\"", true, too_large},
      {"\"" + std::string(kMaxBridgeLineBytes, 'a') + "\"", false, too_large},
      {std::string(33, '[') + std::string(33, ']'), false, too_deep},
      {std::string(33, '[') + "oops", false, too_deep},
      {std::string(32, '[') + std::string(32, ']'), false, "notification"},
      {R"( {"jsonrpc":"2.0","id":7,"method":"ping"} )", false, "message 7"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", false, "message null"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, "notification"},
      {R"([{"id":1}])", false, "notification"},
      // A refused line is answered with its id where its start or its end shows it.
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"x":")" + big + "\"}}", false, with_id(too_large, 7)},
      {R"({"method":"tools/call","params":{"x":")" + big + R"("},"jsonrpc":"2.0","id":"c-9"})", false,
       with_id(too_large, "c-9")},
      {R"({"jsonrpc":"2.0","id":3,"params":)" + std::string(33, '[') + std::string(33, ']') + "}", false,
       with_id(too_deep, 3)},
      {R"({"params":)" + std::string(33, '[') + std::string(33, ']') + R"(,"id":4})", false, with_id(too_deep, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const auto judged = judge_bridge_line({c.line, c.cut_off, {}});
    std::string got;
    if (std::holds_alternative<SkipLine>(judged)) got = "skip";
    else if (std::holds_alternative<FatalLine>(judged)) got = "fatal";
    else if (const auto* e = std::get_if<LineError>(&judged)) got = e->line;
    else {
      const auto& m = std::get<BridgeMessage>(judged);
      got = m.is_notification ? "notification" : "message " + json::serialize(m.id);
      EXPECT_EQ(m.text, std::string(trim_white_space(c.line)));
    }
    EXPECT_EQ(got, c.want);
  }
}

// A line cut off keeps its end, where a client writes its id after the params: the
// answer carries that id, as the gateway's 413 reaches an HTTP client at once.
TEST(BridgeLines, ALineCutOffIsAnsweredWithTheIdAtItsEnd) {
  const std::string huge = R"({"method":"tools/call","params":{"text":")" + std::string(2 * kMaxBridgeLineBytes, 'x') +
                           R"("},"jsonrpc":"2.0","id":12})";
  for (const std::size_t piece : {std::size_t{65536}, std::size_t{1000}, huge.size() + 1}) {
    SCOPED_TRACE(piece);
    auto lines = split(huge + "\n", piece);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].cut_off);
    EXPECT_EQ(lines[0].tail.size(), kBridgeLineTailBytes);
    EXPECT_TRUE(huge.ends_with(lines[0].tail));
    const auto judged = judge_bridge_line(std::move(lines[0]));
    const auto* error = std::get_if<LineError>(&judged);
    ASSERT_TRUE(error);
    const auto reply = json::parse(error->line);
    EXPECT_EQ(reply.at("id"), json::value(12));
    EXPECT_EQ(reply.at("error").at("message"), "MESSAGE_TOO_LARGE: MCP request exceeds 512 KiB hard limit");
  }
}

TEST(BridgeLines, ReadsALinesIdOnlyWhereItIsSure) {
  struct Case {
    std::string head, tail;
    std::string id;  // as JSON
  };
  const std::string long_id = "\"" + std::string(kMaxReadLineIdBytes, 'i') + "\"";
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"x","params":{"a":"b)", "", "5"},
      {R"( { "id" : "s\"q" , "method":)", "", R"("s\"q")"},
      {R"({"params":{"id":1,"deep":[{"id":2}]},"id":3,"x":"y)", "", "3"},
      {R"({"a":"\"id\":1","id":"n",)", "", R"("n")"},
      {R"({"params":{"id":1},"method":"x)", R"(,"jsonrpc":"2.0","id":-25} )", "-25"},
      {R"({"a":"x)", R"(x","id":"e\\"} )", R"("e\\")"},
      // Not the top level's, not an id, not sure: null.
      {R"({"params":{"id":1,"x":"y)", R"(x","params":{"id":7}})", "null"},
      {R"([{"id":1}])", R"([{"id":1}])", "null"},
      {R"({"id":{"a":1}})", R"({"id":{"a":1}})", "null"},
      {R"({"id":true})", R"({"id":true})", "null"},
      {R"({"id":12)", "", "null"},
      {R"({"x":"a)", R"(a"\"id":7})", "null"},
      {"{\"id\":" + long_id + "}", "", "null"},
      {"{\"x\":\"", ",\"id\":" + long_id + "}", "null"},
      {"", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + " ... " + c.tail);
    EXPECT_EQ(json::serialize(read_line_id(c.head, c.tail)), c.id);
  }
}

// A line that may change something reaches one engine at most once; only reading lines,
// and lines that run nothing, may go to another engine after their answer was lost.
TEST(BridgeLines, OnlyLinesThatChangeNothingMayGoTwice) {
  struct Case {
    std::string_view line;
    bool resendable;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", true},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tavo_screen_capture"}})", true},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":" tavo_capabilities\t","arguments":{}}})", true},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tavo_list_devices"}})", true},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tavo_system_state"}})", true},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"tavo_exec_command","arguments":{}}})", false},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"  tavo_exec_command "}})", false},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"tavo_connect"}})", false},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"tavo_set_mode"}})", false},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"tavo_clipboard_set"}})", false},
      // Names the engine refuses run nothing.
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"tavo_click"}})", true},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"ui_set_human_pause"}})", true},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":7}})", true},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call"})", true},
      {R"([{"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"tavo_exec_command"}}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto judged = judge_bridge_line({std::string(c.line)});
    ASSERT_TRUE(std::holds_alternative<BridgeMessage>(judged));
    EXPECT_EQ(std::get<BridgeMessage>(judged).resendable, c.resendable);
  }
}

TEST(BridgeLines, ReplyShapes) {
  EXPECT_EQ(bridge_line_error("MESSAGE_TOO_LARGE: exceeds 512 KiB"),
            R"({"error":{"code":-32600,"message":"MESSAGE_TOO_LARGE: exceeds 512 KiB"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(bridge_line_error("X: y", json::value("a")),
            R"({"error":{"code":-32600,"message":"X: y"},"id":"a","jsonrpc":"2.0"})");
  EXPECT_EQ(bridge_error_reply(false, json::value("a"), "AUTH_FAILED", "no"),
            R"({"error":{"code":-32000,"data":{"code":"AUTH_FAILED","dirty":false,"message":"no","retryable":false},)"
            R"("message":"AUTH_FAILED: no"},"id":"a","jsonrpc":"2.0"})");
  EXPECT_EQ(bridge_error_reply(true, nullptr, "AUTH_FAILED", "no"), std::nullopt);
  const auto lost = remote::mcp_core::McpStructuredError::make("EXECUTION_FAILED", "ran?", false, true)
                        .with_details(json::object{{"delivery_state", "indeterminate"}});
  EXPECT_EQ(bridge_error_reply(false, json::value(3), lost),
            R"({"error":{"code":-32000,"data":{"code":"EXECUTION_FAILED","details":{"delivery_state":"indeterminate"},)"
            R"("dirty":true,"message":"ran?","retryable":false},"message":"EXECUTION_FAILED: ran?"},"id":3,)"
            R"("jsonrpc":"2.0"})");
}

TEST(BridgeLines, GatewayAnswers) {
  const auto error_of = [](const std::optional<std::string>& line) -> std::string {
    if (!line) return "-";
    const auto v = json::parse(*line);
    if (!v.as_object().contains("error")) return *line;
    EXPECT_EQ(v.at("id"), json::value(7));
    EXPECT_EQ(v.at("error").at("code"), json::value(-32000));
    return std::string(v.at("error").at("message").as_string());
  };
  struct Case {
    unsigned status;
    std::string_view body;
    std::string want;  // for a request with id 7
  };
  const Case cases[] = {
      {202, "", "-"},
      {202, R"({"x":1})", "-"},
      {200, "  {\"id\":7}\n", R"({"id":7})"},
      {204, " \n", "-"},
      {401, "", "AUTH_FAILED: GUI MCP gateway rejected bearer token or request headers"},
      {403, "{}", "AUTH_FAILED: GUI MCP gateway rejected bearer token or request headers"},
      {503, "{}", "MCP_GATEWAY_DISABLED: MCP gateway is disabled in TaVo Remote settings"},
      {500, "{}", "EXECUTION_FAILED: GUI MCP gateway returned HTTP 500"},
      {302, "", "EXECUTION_FAILED: GUI MCP gateway returned HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(error_of(gateway_answer_line(c.status, c.body, false, json::value(7))), c.want);
    // A notification gets the gateway's own body at most, never an error of the bridge.
    const auto notified = gateway_answer_line(c.status, c.body, true, nullptr);
    if (c.status < 200 || c.status > 299) EXPECT_EQ(notified, std::nullopt);
  }
}

TEST(BridgeLines, PortTextAndSessionHeaders) {
  struct Case {
    std::string_view text;
    std::uint16_t port;
  };
  const Case cases[] = {{"17600", 17600}, {" 9000\n", 9000}, {"+8080", 8080}, {"", 17581},  {"0", 17581},
                        {"65536", 17581}, {"-1", 17581},      {"80x", 17581},  {"++80", 17581}, {"0x50", 17581}};
  for (const auto& c : cases) EXPECT_EQ(parse_mcp_port_text(c.text), c.port) << c.text;
  EXPECT_TRUE(is_valid_session_header("trp-mcp-0f\t ~"));
  EXPECT_TRUE(is_valid_session_header(""));
  EXPECT_FALSE(is_valid_session_header("a\r\nb"));
  EXPECT_FALSE(is_valid_session_header("\x7f"));
  EXPECT_FALSE(is_valid_session_header("\xc3\xa9"));
}

}  // namespace
}  // namespace tavo::app::mcp
