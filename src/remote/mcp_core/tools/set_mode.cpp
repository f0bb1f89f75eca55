// tavo_set_mode: switches the resolved host's control mode, with an optional sliding lease
// after which it falls back; it never lifts the human's pause.

#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/session_fields.hpp"

namespace tavo::remote::mcp_core::tools {
namespace set_mode {
namespace {

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::choice("mode", kControlModes).required(),
    arg::integer("ttl_ms", 100, 86'400'000,
                 "Optional sliding lease duration in ms before auto-downgrading to fallback_mode"),
    arg::choice("fallback_mode", kFallbackModes, "Mode restored when ttl_ms expires (default 'view')"),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const std::string& host = call.host();
  const auto mode = parse_control_mode(call.args.trimmed("mode").value_or(""));
  if (!mode) co_return std::unexpected(mode_argument_error());
  const auto ttl_ms = call.args.whole("ttl_ms");
  const auto fallback = parse_optional_fallback_mode(call.args.text("fallback_mode"));
  if (!fallback) co_return std::unexpected(fallback.error());
  const auto applied = call.sessions.apply_control_mode_and_lease(host, *mode, ttl_ms, *fallback);
  if (!applied) co_return std::unexpected(applied.error());
  co_return tool_ok(boost::json::object{{"host_id", host},
                                        {"mode", control_mode_name(applied->mode)},
                                        {"mode_lease_remaining_ms", lease_value(applied->mode_lease_remaining_ms)},
                                        {"session_state", applied->to_json()}});
}

}  // namespace
}  // namespace set_mode

extern const McpTool set_mode_tool{
    .name = "tavo_set_mode",
    .description =
        "Switches the MCP session between 'view' (read-only observation), 'background' (terminal/FS/tunnel "
        "work without disturbing the human user's mouse/screen), and 'operate' (full GUI + terminal "
        "actions), with optional sliding 'ttl_ms' lease. Cannot unpause a human-paused session.",
    .classes = {.audited = true},
    .args = set_mode::kArgs,
    .resolves_host = true,
    .body = set_mode::run,
};

}  // namespace tavo::remote::mcp_core::tools
