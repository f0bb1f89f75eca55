// tavo_system_state: the host's telemetry (CPU, memory, disks, uptime, terminals, lock
// screen) with its session and known folders. What the host says goes only into the
// result's own fields.

#include "json/writer.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/session_fields.hpp"

namespace tavo::remote::mcp_core::tools {
namespace system_state {
namespace {

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto& target = call.target();
  const std::string& host = call.host();
  auto telemetry = co_await client::get_system_telemetry(*call.client(), target.id);
  if (!telemetry) co_return std::unexpected(McpStructuredError::from_backend_err(telemetry.error(), false));
  const auto [triad, remaining] = call.sessions.effective_triad_and_lease(host, false);
  const auto& terminal = target.capabilities.terminal;
  co_return tool_ok(boost::json::object{{"host_id", host},
                                        {"target_id", target.id},
                                        {"mode", control_mode_name(triad.mode)},
                                        {"mode_lease_remaining_ms", lease_value(remaining)},
                                        {"session_state", triad.to_json()},
                                        {"known_paths", paths_value(terminal ? terminal->known_paths : std::nullopt)},
                                        {"telemetry", json::write_record(*telemetry)}});
}

}  // namespace
}  // namespace system_state

extern const McpTool system_state_tool{
    .name = "tavo_system_state",
    .description =
        "Returns structured CPU, memory, disk, uptime, active PTY count, lock-screen state, control mode, "
        "lease remaining, and known_paths from the remote host.",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = system_state::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .body = system_state::run,
};

}  // namespace tavo::remote::mcp_core::tools
