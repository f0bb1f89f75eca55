#include "remote/mcp_core/error.hpp"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "base/error_codes.hpp"
#include "base/utf8.hpp"
#include "proto/records/terminal_refusal.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::remote::mcp_core {
namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

// Codes the text may begin with, each kept as the error's code (first match wins).
constexpr std::array<std::string_view, 12> kLeadingCodes = {
    "INVALID_ARGUMENT",        "MCP_SCOPE_DENIED",   "CAPABILITY_UNSUPPORTED", "AGENT_SHIELD_PAUSED",
    "PATH_TRAVERSAL_FORBIDDEN", "FILESYSTEM_SCOPE_DENIED", "HOST_SCREEN_LOCKED", "COORD_OUT_OF_BOUNDS",
    "SESSION_TERMINAL_LIMIT",  "SESSION_LIMIT",      "FILE_NOT_FOUND",         "E2EE_REQUIRED",
};

std::string_view code_run(std::string_view upper) {
  std::size_t n = 0;
  while (n < upper.size()) {
    const char c = upper[n];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) break;
    ++n;
  }
  return upper.substr(0, n);
}

// The client's own words for a session whose peer went away, bare or under its code.
bool is_client_session_lost(std::string_view upper, std::string_view lower) {
  constexpr std::string_view kPeerGone = "remote peer disconnected";
  if (lower == kPeerGone) return true;
  constexpr std::string_view kCode = "SESSION_LOST:";
  return upper.starts_with(kCode) && trim_white_space(lower.substr(kCode.size())) == kPeerGone;
}

bool is_session_lost(std::string_view lower) {
  return lower == "disconnected" || lower == "remote connection closed" || lower.starts_with("connection closed") ||
         lower.starts_with("websocket closed") || lower.find("connection reset") != std::string_view::npos ||
         lower.find("broken pipe") != std::string_view::npos;
}

bool is_credential_required(std::string_view upper, std::string_view t) {
  return starts_with_any(upper, {"CREDENTIAL_REQUIRED", "AUTH_REQUIRED", "PIN_OR_TOKEN_REQUIRED", "UNAUTHORIZED:",
                                 "UNAUTHORIZED OR INVALID SECURITY PIN"}) ||
         upper == "UNAUTHORIZED" ||
         starts_with_any(t, {"安全码或连接密码", "请输入安全码或连接密码", "被控端未设置安全码或连接密码"});
}

// Rules that read a code (or fixed words) at the start of `t`: the error's code, or none.
std::optional<std::string> coded_class(std::string_view t) {
  const std::string upper = ascii_upper(t);
  const std::string lower = ascii_lower(t);
  if (starts_with_any(upper, {"AUTH_HOST_KEY_MISMATCH", "HOST_IDENTITY_MISMATCH"})) {
    return std::string("HOST_IDENTITY_MISMATCH");
  }
  for (const std::string_view code : kLeadingCodes) {
    if (upper.starts_with(code)) return std::string(code);
  }
  if (starts_with_any(upper, {"PERM_", "MODE_", "PLATFORM_"})) return std::string(code_run(upper));
  if (lower.starts_with("unsupported ") || lower.find(": unsupported ") != std::string::npos) {
    return std::string("INVALID_ARGUMENT");
  }
  if (upper.starts_with("AUTH_FAILED")) return std::string("AUTH_FAILED");
  if (is_credential_required(upper, t)) return std::string("CREDENTIAL_REQUIRED");
  return std::nullopt;
}

boost::json::value text_item(const boost::json::value& structured) {
  return boost::json::object{{"type", "text"}, {"text", pretty_json(structured)}};
}

}  // namespace

McpStructuredError McpStructuredError::make(std::string code, std::string message, bool retryable, bool dirty) {
  return McpStructuredError{std::move(code), std::move(message), std::nullopt, retryable, dirty};
}

McpStructuredError McpStructuredError::with_details(boost::json::value details) && {
  this->details = std::move(details);
  return std::move(*this);
}

McpStructuredError McpStructuredError::from_backend_err(std::string_view text, bool dirty) {
  // Classified whole; only the message is cut.
  const std::string t = to_valid_utf8(trim_white_space(text));
  const auto make_error = [&](std::string_view code, bool retryable, bool keep_dirty) {
    return make(std::string(code), std::string(first_chars(t, kMaxHostTextChars)), retryable, keep_dirty && dirty);
  };
  // A host's reply code may stand in front of the coded text it wraps ("key_combo_failed:
  // CAPABILITY_UNSUPPORTED: ..."): the rules that read a code look behind each such code.
  std::optional<std::string_view> rest = t;
  for (std::size_t i = 0; rest && i <= kMaxLeadingErrorCodes; ++i) {
    if (auto code = coded_class(*rest)) return make_error(*code, false, false);
    rest = after_error_code(*rest);
  }
  const std::string lower = ascii_lower(t);
  if (is_client_session_lost(ascii_upper(t), lower) || is_session_lost(lower)) return make_error("SESSION_LOST", true, true);
  return make_error("EXECUTION_FAILED", false, true);
}

McpStructuredError terminal_refusal_error(std::string_view host_platform) {
  using proto::records::TerminalRefusal;
  const TerminalRefusal why = proto::records::terminal_refusal_of(host_platform);
  const char* code = why == TerminalRefusal::none_on_platform ? "PLATFORM_CAP_UNSUPPORTED" : "PERM_TERMINAL_DISABLED";
  return McpStructuredError::make(code, std::string(proto::records::terminal_refusal_text(why)), false, false);
}

McpStructuredError host_request_error(std::string_view host_platform, std::string_view text, bool dirty) {
  if (has_leading_error_code(text, "TERMINAL_DISABLED") || has_leading_error_code(text, "PERM_TERMINAL_DISABLED")) {
    // The host's own words may blame a switch that its platform never offered.
    const std::string said = to_valid_utf8(trim_white_space(text));
    return terminal_refusal_error(host_platform)
        .with_details(boost::json::object{{"host_message", first_chars(said, kMaxHostTextChars)}});
  }
  return McpStructuredError::from_backend_err(text, dirty && !has_leading_error_code(text, "scope_denied"));
}

boost::json::object McpStructuredError::to_json() const {
  boost::json::object o;
  o["code"] = code;
  if (details) o["details"] = *details;
  o["dirty"] = dirty;
  o["message"] = message;
  o["retryable"] = retryable;
  return o;
}

boost::json::value McpStructuredError::to_mcp_tool_result() const {
  boost::json::object structured;
  structured["error"] = to_json();
  structured["ok"] = false;
  if (details && details->is_object()) {
    for (const char* key : {"did_you_mean", "snapshot_token"}) {
      if (const auto* v = details->get_object().if_contains(key)) structured[key] = *v;
    }
  }
  boost::json::value content(std::move(structured));
  boost::json::array items{text_item(content)};
  return boost::json::object{{"content", std::move(items)}, {"isError", true}, {"structuredContent", std::move(content)}};
}

boost::json::value wrap_ok_tool_result(boost::json::value value) {
  boost::json::array items;
  if (auto* o = value.if_object()) {
    const auto* mime = o->if_contains("mime_type");
    const auto* image = o->if_contains("image_base64");
    if (mime && mime->is_string() && mime->get_string() == "image/png" && image && image->is_string()) {
      boost::json::string data = std::move(o->at("image_base64").get_string());
      o->erase("image_base64");
      items.push_back(text_item(value));
      items.push_back(boost::json::object{{"type", "image"}, {"data", std::move(data)}, {"mimeType", "image/png"}});
      return boost::json::object{{"content", std::move(items)}, {"isError", false}, {"structuredContent", std::move(value)}};
    }
  }
  items.push_back(text_item(value));
  return boost::json::object{{"content", std::move(items)}, {"isError", false}, {"structuredContent", std::move(value)}};
}

McpStructuredError screen_not_shared_error() {
  return McpStructuredError::make("SCREEN_NOT_SHARED",
                                  "controlled host stopped sharing its screen (its user stopped it, or its screen "
                                  "recording ended); ask its user to share the screen again, then retry",
                                  true, false);
}

McpStructuredError invalid_argument(std::string message) {
  return McpStructuredError::make("INVALID_ARGUMENT", std::move(message), false, false);
}

}  // namespace tavo::remote::mcp_core
