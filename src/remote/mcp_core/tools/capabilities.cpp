// tavo_capabilities: the target's node kind, permissions and terminal abilities with the
// host's session, after an optional bounded wait ("wait_for") until the host is connected,
// resumed by the human, or rings a terminal's bell. The human's pause ends any other wait
// at once; the session state then says why.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "json/writer.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/session_fields.hpp"

namespace tavo::remote::mcp_core::tools {
namespace capabilities {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultWaitMs = 5'000;
constexpr std::uint64_t kMinWaitMs = 100;
constexpr std::uint64_t kMaxWaitMs = 15'000;
constexpr auto kPollInterval = std::chrono::milliseconds(120);

constexpr std::string_view kWaits[] = {"connected", "resumed", "bell"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::choice("wait_for", kWaits),
    arg::integer("timeout_ms", 100, 15'000),
};

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  auto& sessions = call.sessions;
  const auto wait_for = call.args.trimmed("wait_for");
  const auto bound = std::chrono::milliseconds(
      std::clamp(call.args.whole("timeout_ms").value_or(kDefaultWaitMs), kMinWaitMs, kMaxWaitMs));
  const auto ex = co_await asio::this_coro::executor;

  if (wait_for == "connected") {
    // Waits for the host to come up; a pause of it (or of all hosts) ends the wait at once.
    const auto named = call.args.trimmed("host_id").value_or("");
    McpPauseWatch watch(sessions.pause_signal(), named, ex);
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (co_await call.resolve()) break;
      if (Clock::now() >= deadline || sessions.triad_for(named).paused) break;
      co_await watch.wait_until(std::min(Clock::now() + kPollInterval, deadline));
    }
  }

  auto resolved = co_await call.resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const McpClient client = resolved->client;
  const auto& target = resolved->target;
  const std::string host = client->host_id();

  bool satisfied = true;
  if (wait_for) {
    if (*wait_for != "connected" && *wait_for != "resumed" && *wait_for != "bell") {
      co_return std::unexpected(invalid_argument("wait_for must be 'connected', 'resumed', or 'bell'"));
    }
    McpPauseWatch watch(sessions.pause_signal(), host, ex);
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (*wait_for == "resumed") {
        satisfied = !sessions.triad_for(host).paused;
      } else if (*wait_for == "connected") {
        satisfied = client->is_connected();
      } else {
        const auto terminals = co_await client::list_terminals(*client, target.id);
        satisfied = terminals && std::ranges::any_of(*terminals, &proto::records::RemoteTerminalSummary::bell_pending);
      }
      if (satisfied || Clock::now() >= deadline) break;
      if (*wait_for != "resumed" && sessions.triad_for(host).paused) break;
      co_await watch.wait_until(std::min(Clock::now() + kPollInterval, deadline));
    }
  }

  const auto [triad, remaining] = sessions.effective_triad_and_lease(host, false);
  const auto& terminal = target.capabilities.terminal;
  co_return tool_ok(
      boost::json::object{{"host_id", host},
                          {"host_name", client->host_name()},
                          {"target_id", target.id},
                          {"resolution", boost::json::array{target.resolution.first, target.resolution.second}},
                          {"refresh_rate", target.refresh_rate},
                          {"mode", control_mode_name(triad.mode)},
                          {"mode_lease_remaining_ms", lease_value(remaining)},
                          {"session_state", triad.to_json()},
                          {"known_paths", paths_value(terminal ? terminal->known_paths : std::nullopt)},
                          {"allow_agent_operate", sessions.ui_allow_agent_operate()},
                          {"wait_satisfied", satisfied},
                          {"capabilities", json::write_record(target.capabilities)}});
}

}  // namespace
}  // namespace capabilities

extern const McpTool capabilities_tool{
    .name = "tavo_capabilities",
    .description =
        "Returns static node_kind, mode, lease state, known_paths, and live runtime MCP/terminal/screen "
        "permissions for the connected host, with optional bounded long-polling ('wait_for': "
        "'connected'|'resumed'|'bell').",
    .hints = {.read_only = true},
    .classes = kReadsProgram,
    .args = capabilities::kArgs,
    .body = capabilities::run,
};

}  // namespace tavo::remote::mcp_core::tools
