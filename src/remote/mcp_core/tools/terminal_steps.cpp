#include "remote/mcp_core/tools/terminal_steps.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "json/writer.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/pause_signal.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<McpResult<std::uint16_t>> ensure_mcp_term_attached(McpTerminalViews& views, const McpClient& client,
                                                                   const std::string& target_id,
                                                                   const std::string& term_id) {
  const std::string& host = client->host_id();
  if (const auto known = views.term_num_on(host, term_id, client)) co_return *known;
  auto attached = co_await client::attach_terminal(*client, target_id, term_id, 0, 0, std::nullopt, true);
  if (!attached) co_return std::unexpected(host_request_error(client->host_platform(), attached.error(), false));
  views.attach(host, term_id, client, attached->term_num, std::max<std::uint16_t>(attached->summary.cols, 20),
               std::max<std::uint16_t>(attached->summary.rows, 6), attached->snapshot);
  co_return attached->term_num;
}

asio::awaitable<bool> sleep_unless_paused(McpControlSessions& sessions, const std::string& host, std::uint64_t ms) {
  McpPauseWatch watch(sessions.pause_signal(), host, co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (sessions.triad_for(host).paused) co_return false;
    if (Clock::now() >= deadline) co_return true;
    co_await watch.wait_until(deadline);
  }
}

McpStructuredError paused_error(bool dirty) {
  return McpStructuredError::make("PAUSED_BY_HUMAN", "human user paused AI access on this host", false, dirty);
}

std::uint64_t wait_arg(const McpArgs& args, std::uint64_t fallback) {
  return std::min(args.whole("wait_ms").value_or(fallback), kMaxTermWaitMs);
}

std::optional<McpTermExit> exit_notice(const client::TerminalDrain& drained) {
  if (!drained.exit) return std::nullopt;
  return McpTermExit{drained.exit->first, drained.exit->second};
}

boost::json::array summaries(const std::vector<proto::records::RemoteTerminalSummary>& sessions) {
  boost::json::array out;
  for (const auto& s : sessions) out.push_back(json::write_record(s));
  return out;
}

}  // namespace tavo::remote::mcp_core::tools
