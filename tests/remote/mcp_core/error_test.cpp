#include "remote/mcp_core/error.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/error_codes.hpp"
#include "proto/records/terminal_refusal.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;

struct ClassifierCase {
  const char* name;
  std::string text;
  bool dirty;
  const char* code;
  bool retryable;
  bool want_dirty;
  std::string message;
};

TEST(McpErrorClassifier, FirstMatchingRuleDecides) {
  const ClassifierCase cases[] = {
      {"host key", "AUTH_HOST_KEY_MISMATCH: pinned", true, "HOST_IDENTITY_MISMATCH", false, false, "AUTH_HOST_KEY_MISMATCH: pinned"},
      {"lower-case code, blanks around", "  invalid_argument: x \n", false, "INVALID_ARGUMENT", false, false, "invalid_argument: x"},
      {"scope keeps its prefix", "MCP_SCOPE_DENIED: no", true, "MCP_SCOPE_DENIED", false, false, "MCP_SCOPE_DENIED: no"},
      {"terminal limit before session limit", "SESSION_TERMINAL_LIMIT: 8", false, "SESSION_TERMINAL_LIMIT", false, false, "SESSION_TERMINAL_LIMIT: 8"},
      {"session limit", "session_limit: full", false, "SESSION_LIMIT", false, false, "session_limit: full"},
      {"e2ee", "E2EE_REQUIRED: plain", false, "E2EE_REQUIRED", false, false, "E2EE_REQUIRED: plain"},
      {"perm run", "perm_view_only: locked", true, "PERM_VIEW_ONLY", false, false, "perm_view_only: locked"},
      {"platform run", "PLATFORM_CAP_UNSUPPORTED: no hevc", false, "PLATFORM_CAP_UNSUPPORTED", false, false, "PLATFORM_CAP_UNSUPPORTED: no hevc"},
      {"mode run stops at a space", "MODE_X Y", false, "MODE_X", false, false, "MODE_X Y"},
      {"unsupported first", "Unsupported key", false, "INVALID_ARGUMENT", false, false, "Unsupported key"},
      {"unsupported after a colon", "send_key_combo: unsupported chord", false, "INVALID_ARGUMENT", false, false, "send_key_combo: unsupported chord"},
      {"auth failed", "AUTH_FAILED: bad pin", false, "AUTH_FAILED", false, false, "AUTH_FAILED: bad pin"},
      {"unauthorized alone", "UNAUTHORIZED", false, "CREDENTIAL_REQUIRED", false, false, "UNAUTHORIZED"},
      {"unauthorized with a reason", "UNAUTHORIZED: pin", false, "CREDENTIAL_REQUIRED", false, false, "UNAUTHORIZED: pin"},
      {"unauthorized glued", "UNAUTHORIZEDX", true, "EXECUTION_FAILED", false, true, "UNAUTHORIZEDX"},
      {"chinese credential text", "请输入安全码或连接密码后重试", false, "CREDENTIAL_REQUIRED", false, false, "请输入安全码或连接密码后重试"},
      {"pin or token", "pin_or_token_required", false, "CREDENTIAL_REQUIRED", false, false, "pin_or_token_required"},
      {"broken pipe any case, dirty kept", "write: Broken Pipe (os error 32)", true, "SESSION_LOST", true, true, "write: Broken Pipe (os error 32)"},
      {"connection reset, clean", "read: connection reset by peer", false, "SESSION_LOST", true, false, "read: connection reset by peer"},
      {"remote connection closed", "remote connection closed", false, "SESSION_LOST", true, false, "remote connection closed"},
      {"closed and a further word", "remote connection closed now", false, "EXECUTION_FAILED", false, false, "remote connection closed now"},
      {"websocket closed", "WebSocket closed: 1006", true, "SESSION_LOST", true, true, "WebSocket closed: 1006"},
      {"D1: the client's own lost session", "remote peer disconnected", true, "SESSION_LOST", true, true, "remote peer disconnected"},
      {"D1: under its code", "SESSION_LOST: remote peer disconnected", false, "SESSION_LOST", true, false, "SESSION_LOST: remote peer disconnected"},
      {"D1 does not widen", "remote peer disconnected twice", false, "EXECUTION_FAILED", false, false, "remote peer disconnected twice"},
      {"empty, dirty", "   ", true, "EXECUTION_FAILED", false, true, ""},
      {"anything else", "disk full", true, "EXECUTION_FAILED", false, true, "disk full"},
      {"a host's reply code before a known one", "key_combo_failed: CAPABILITY_UNSUPPORTED: no combos", true,
       "CAPABILITY_UNSUPPORTED", false, false, "key_combo_failed: CAPABILITY_UNSUPPORTED: no combos"},
      {"two reply codes deep", "a_failed: b: INVALID_ARGUMENT: x", true, "INVALID_ARGUMENT", false, false,
       "a_failed: b: INVALID_ARGUMENT: x"},
      {"a paused host behind a reply code", "clipboard_set_failed: agent_shield_paused", true, "AGENT_SHIELD_PAUSED",
       false, false, "clipboard_set_failed: agent_shield_paused"},
      {"an unknown code behind a reply code", "scope_denied: TERMINAL_DISABLED: off", true, "EXECUTION_FAILED", false,
       true, "scope_denied: TERMINAL_DISABLED: off"},
      {"a code in the words is no code", "failed: the INVALID_ARGUMENT: x", true, "EXECUTION_FAILED", false, true,
       "failed: the INVALID_ARGUMENT: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = McpStructuredError::from_backend_err(c.text, c.dirty);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.dirty, c.want_dirty);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.details);
  }
}

TEST(McpErrorClassifier, LeadingCodesAreReadOutermostFirst) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> codes;
  };
  const Case cases[] = {
      {"scope_denied: TERMINAL_DISABLED: off", {"scope_denied", "TERMINAL_DISABLED"}},
      {"  PERM_X:y", {"PERM_X"}},
      {"a: b: c: d: e: f", {"a", "b", "c", "d"}},
      {"1abc: x", {}},
      {"_x: y", {}},
      {"no code here", {}},
      {"BARE:", {"BARE"}},
      {"with space: x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leading_error_codes(c.text), c.codes);
  }
  EXPECT_TRUE(has_leading_error_code("key_combo_failed: capability_unsupported: x", "CAPABILITY_UNSUPPORTED"));
  EXPECT_FALSE(has_leading_error_code("PLATFORM_CAP_UNSUPPORTED: x", "CAPABILITY_UNSUPPORTED"));
}

// A host refuses terminals in its own words, which on this build's host blame a switch its
// platform never offered: the agent reads the cause, and a refused request is never dirty.
TEST(McpErrorClassifier, HostRefusalsOfTerminalsNameTheirCause) {
  struct Case {
    std::string_view platform;
    std::string_view text;
    bool dirty;
    std::string_view code;
    bool want_dirty;
  };
  constexpr std::string_view kOwnHost = "scope_denied: TERMINAL_DISABLED: \u88ab\u63a7\u7aef\u5df2\u5173\u95ed";
  const Case cases[] = {
      {"ios", kOwnHost, true, "PLATFORM_CAP_UNSUPPORTED", false},
      {" Android ", kOwnHost, true, "PLATFORM_CAP_UNSUPPORTED", false},
      {"linux", kOwnHost, true, "PERM_TERMINAL_DISABLED", false},
      {"ios", "PERM_TERMINAL_DISABLED: \u88ab\u63a7\u7aef\u672a\u5f00\u542f", true, "PLATFORM_CAP_UNSUPPORTED", false},
      {"windows", "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host", true, "PERM_TERMINAL_DISABLED",
       false},
      {"linux", "scope_denied: SCOPE_DENIED: not granted", true, "EXECUTION_FAILED", false},
      {"linux", "exec_start_failed: no shell", true, "EXECUTION_FAILED", true},
      {"ios", "remote RPC timed out", true, "EXECUTION_FAILED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + std::string(c.text));
    const auto e = host_request_error(c.platform, c.text, c.dirty);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.dirty, c.want_dirty);
    EXPECT_FALSE(e.retryable);
    if (c.code == "PLATFORM_CAP_UNSUPPORTED" || c.code == "PERM_TERMINAL_DISABLED") {
      EXPECT_EQ(e.message, proto::records::terminal_refusal_text(proto::records::terminal_refusal_of(c.platform)));
      ASSERT_TRUE(e.details);
      EXPECT_EQ(e.details->at("host_message").as_string(), c.text);
    }
  }
  EXPECT_TRUE(terminal_refusal_error("ios").message.starts_with("This host offers no terminals"));
  EXPECT_TRUE(terminal_refusal_error("linux").message.starts_with("Remote terminals, commands and port forwarding are switched off"));
}

// A host's text is data: it reaches the agent valid, cut, and never as structure.
TEST(McpErrorClassifier, HostTextIsCutAndRepaired) {
  std::string flood;
  for (int i = 0; i < 600; ++i) flood += "中x";  // 1,200 characters, 2,400 bytes
  flood += " broken pipe";
  const auto e = McpStructuredError::from_backend_err(flood, true);
  EXPECT_EQ(e.code, "SESSION_LOST");  // classified on the whole text
  EXPECT_EQ(e.message, flood.substr(0, 512 * 4));  // 1,024 characters, each pair 4 bytes
  const auto broken = McpStructuredError::from_backend_err(std::string("bad \xff\xfe bytes\"}]"), false);
  EXPECT_EQ(broken.message, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\"}]");
}

TEST(McpToolResult, ErrorCarriesSuggestionAndTokenAtTheTop) {
  const auto e = McpStructuredError::make("UNKNOWN_TOOL", "m", false, false)
                     .with_details(json::parse(R"({"did_you_mean":"tavo_connect","x":1,"snapshot_token":"snap_1_a"})"));
  const json::value r = e.to_mcp_tool_result();
  const auto& structured = r.at("structuredContent").as_object();
  EXPECT_EQ(structured.at("did_you_mean"), "tavo_connect");
  EXPECT_EQ(structured.at("snapshot_token"), "snap_1_a");
  EXPECT_FALSE(structured.contains("x"));
  EXPECT_EQ(structured.at("error").at("details").at("x"), 1);
  EXPECT_EQ(r.at("isError"), true);
  EXPECT_EQ(r.at("content").at(0).at("text").as_string(), pretty_json(r.at("structuredContent")));
  EXPECT_EQ(compact_json(r.at("structuredContent")),
            R"({"did_you_mean":"tavo_connect","error":{"code":"UNKNOWN_TOOL","details":{"did_you_mean":"tavo_connect","snapshot_token":"snap_1_a","x":1},"dirty":false,"message":"m","retryable":false},"ok":false,"snapshot_token":"snap_1_a"})");

  const auto plain = McpStructuredError::make("BUSY", "b", true, false).to_mcp_tool_result();
  EXPECT_EQ(compact_json(plain),
            R"({"content":[{"text":"{\n  \"error\": {\n    \"code\": \"BUSY\",\n    \"dirty\": false,\n    \"message\": \"b\",\n    \"retryable\": true\n  },\n  \"ok\": false\n}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"BUSY","dirty":false,"message":"b","retryable":true},"ok":false}})");
}

TEST(McpToolResult, SuccessMovesTheImageOutOfTheText) {
  const json::value png = wrap_ok_tool_result(json::parse(R"({"image_base64":"QUJD","mime_type":"image/png","w":1})"));
  ASSERT_EQ(png.at("content").as_array().size(), 2u);
  EXPECT_EQ(png.at("content").at(1), json::parse(R"({"type":"image","data":"QUJD","mimeType":"image/png"})"));
  EXPECT_EQ(png.at("structuredContent"), json::parse(R"({"mime_type":"image/png","w":1})"));
  EXPECT_EQ(png.at("content").at(0).at("text").as_string(), "{\n  \"mime_type\": \"image/png\",\n  \"w\": 1\n}");
  EXPECT_EQ(png.at("isError"), false);

  const json::value jpeg_in = json::parse(R"({"image_base64":"QUJD","mime_type":"image/jpeg"})");
  const json::value jpeg = wrap_ok_tool_result(jpeg_in);
  ASSERT_EQ(jpeg.at("content").as_array().size(), 1u);
  EXPECT_EQ(jpeg.at("structuredContent"), jpeg_in);

  const json::value text = wrap_ok_tool_result("just text");
  EXPECT_EQ(text.at("content").at(0).at("text"), "\"just text\"");
  EXPECT_EQ(text.at("structuredContent"), "just text");
}

}  // namespace
}  // namespace tavo::remote::mcp_core
