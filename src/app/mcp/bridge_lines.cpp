#include "app/mcp/bridge_lines.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json/object.hpp>

#include "app/mcp/gateway.hpp"
#include "app/mcp/token_files.hpp"
#include "base/utf8.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::app::mcp {
namespace {

using remote::mcp_core::McpStructuredError;

constexpr std::size_t kKeptLineBytes = kMaxBridgeLineBytes + 1;

std::string error_line(const boost::json::value& id, int code, std::string message,
                       std::optional<boost::json::value> data) {
  boost::json::object error{{"code", code}, {"message", std::move(message)}};
  if (data) error["data"] = std::move(*data);
  return remote::mcp_core::compact_json(boost::json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

}  // namespace

void BridgeLineSplitter::feed(std::string_view bytes, std::vector<BridgeLine>& out) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    const std::size_t room = kKeptLineBytes - current_.text.size();
    current_.text.append(piece.substr(0, room));
    if (piece.size() > room) current_.cut_off = true;
    if (newline == std::string_view::npos) return;
    out.push_back(std::exchange(current_, {}));
    bytes.remove_prefix(newline + 1);
  }
}

std::optional<BridgeLine> BridgeLineSplitter::finish() {
  if (current_.text.empty()) return std::nullopt;
  return std::exchange(current_, {});
}

JudgedLine judge_bridge_line(BridgeLine line) {
  const std::string_view trimmed = trim_white_space(line.text);
  if (trimmed.empty()) return SkipLine{};
  if (line.cut_off || trimmed.size() > kMaxBridgeLineBytes) {
    return LineError{bridge_line_error("MESSAGE_TOO_LARGE: exceeds " + std::to_string(kMaxBridgeLineBytes / 1024) + " KiB")};
  }
  auto value = parse_raw_mcp_message(trimmed);
  if (!value) {
    if (value.error().code == "SESSION_LOST") return FatalLine{};
    return LineError{bridge_line_error(value.error().code + ": " + value.error().message)};
  }
  BridgeMessage message;
  const auto* o = value->if_object();
  const auto* id = o ? o->if_contains("id") : nullptr;
  message.is_notification = id == nullptr;
  if (id) message.id = *id;
  message.text = std::string(trimmed);
  message.value = std::move(*value);
  return message;
}

std::string bridge_line_error(std::string_view message) {
  return error_line(nullptr, -32600, std::string(message), std::nullopt);
}

std::optional<std::string> bridge_error_reply(bool is_notification, const boost::json::value& id,
                                              std::string_view code, std::string_view message) {
  if (is_notification) return std::nullopt;
  const auto error = McpStructuredError::make(std::string(code), std::string(message), false, false);
  return error_line(id, -32000, error.code + ": " + error.message, boost::json::value(error.to_json()));
}

std::optional<std::string> gateway_answer_line(unsigned status, std::string_view body, bool is_notification,
                                               const boost::json::value& id) {
  if (status == 202) return std::nullopt;
  if (status >= 200 && status <= 299) {
    const std::string_view text = trim_white_space(body);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  if (status == 503) {
    return bridge_error_reply(is_notification, id, "MCP_GATEWAY_DISABLED",
                              "MCP gateway is disabled in TaVo Remote settings");
  }
  if (status == 401 || status == 403) {
    return bridge_error_reply(is_notification, id, "AUTH_FAILED",
                              "GUI MCP gateway rejected bearer token or request headers");
  }
  return bridge_error_reply(is_notification, id, "EXECUTION_FAILED",
                            "GUI MCP gateway returned HTTP " + std::to_string(status));
}

bool is_valid_session_header(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::uint16_t parse_mcp_port_text(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0) {
    return kDefaultMcpGatewayPort;
  }
  return port;
}

}  // namespace tavo::app::mcp
