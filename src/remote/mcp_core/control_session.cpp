#include "remote/mcp_core/control_session.hpp"

#include <string>

#include "base/utf8.hpp"

namespace tavo::remote::mcp_core {

std::string_view control_mode_name(McpControlMode mode) {
  switch (mode) {
    case McpControlMode::background: return "background";
    case McpControlMode::operate: return "operate";
    case McpControlMode::view: break;
  }
  return "view";
}

std::string_view control_holder_name(McpControlHolder holder) {
  switch (holder) {
    case McpControlHolder::agent: return "agent";
    case McpControlHolder::human: return "human";
    case McpControlHolder::none: break;
  }
  return "none";
}

std::optional<McpControlMode> parse_control_mode(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t == "view") return McpControlMode::view;
  if (t == "background") return McpControlMode::background;
  if (t == "operate") return McpControlMode::operate;
  return std::nullopt;
}

boost::json::object McpSessionTriad::to_json() const {
  boost::json::object o;
  o["mode"] = control_mode_name(mode);
  o["paused"] = paused;
  o["holder"] = control_holder_name(holder);
  o["epoch"] = epoch;
  if (mode_lease_remaining_ms) o["mode_lease_remaining_ms"] = *mode_lease_remaining_ms;
  if (fallback_mode) o["fallback_mode"] = control_mode_name(*fallback_mode);
  return o;
}

McpResult<std::optional<McpControlMode>> parse_optional_fallback_mode(std::optional<std::string_view> given) {
  if (!given) return std::nullopt;
  const std::string_view text = trim_white_space(*given);
  if (text.empty()) return std::nullopt;
  if (text == "view") return McpControlMode::view;
  if (text == "background") return McpControlMode::background;
  return std::unexpected(
      invalid_argument("fallback_mode must be 'view' or 'background', got '" + std::string(text) + "'"));
}

}  // namespace tavo::remote::mcp_core
