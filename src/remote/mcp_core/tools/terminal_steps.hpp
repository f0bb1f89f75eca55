#pragma once
// The steps the terminal tools share: the attach step, the read of "wait_ms", sleeping
// while the human may pause, and the forms of the host's answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "proto/records/targets.hpp"
#include "remote/client/terminals.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::mcp_core {
class McpControlSessions;
}

namespace tavo::remote::mcp_core::tools {

/// How long a terminal tool waits for output at the most.
inline constexpr std::uint64_t kMaxTermWaitMs = 5'000;

/// The terminal number of `term_id` on `client`: the view's while it was attached on this
/// very client, else from a fresh attach (which replaces the view, and whose replay the
/// next incremental read returns).
boost::asio::awaitable<McpResult<std::uint16_t>> ensure_mcp_term_attached(McpTerminalViews& views,
                                                                          const McpClient& client,
                                                                          const std::string& target_id,
                                                                          const std::string& term_id);

/// Sleeps `ms`; false when the human paused the host (or all hosts) before it was over.
boost::asio::awaitable<bool> sleep_unless_paused(McpControlSessions& sessions, const std::string& host,
                                                 std::uint64_t ms);

/// PAUSED_BY_HUMAN "human user paused AI access on this host", `dirty` as given.
McpStructuredError paused_error(bool dirty);

/// "wait_ms" (`fallback` when absent), at most 5,000.
std::uint64_t wait_arg(const McpArgs& args, std::uint64_t fallback);

/// The exit notice a drain of the terminal's output carried, if any.
std::optional<McpTermExit> exit_notice(const client::TerminalDrain& drained);

/// The host's summaries of its terminals, as the agent reads them.
boost::json::array summaries(const std::vector<proto::records::RemoteTerminalSummary>& sessions);

}  // namespace tavo::remote::mcp_core::tools
