// tavo_term_list: every terminal session of the host's target (running, idle and the
// tombstones of exited ones), in any control mode while not paused.

#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/terminal_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace term_list {
namespace {

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  auto sessions = co_await client::list_terminals(*call.client(), call.target().id);
  if (!sessions) co_return std::unexpected(host_request_error(call.client()->host_platform(), sessions.error(), false));
  co_return tool_ok(boost::json::object{{"sessions", summaries(*sessions)}});
}

}  // namespace
}  // namespace term_list

extern const McpTool term_list_tool{
    .name = "tavo_term_list",
    .description =
        "Lists all concurrent persistent PTY terminal sessions (running, idle, and exited tombstones) on "
        "the remote host.",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = term_list::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .body = term_list::run,
};

}  // namespace tavo::remote::mcp_core::tools
