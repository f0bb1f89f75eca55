// tavo_term_close: ends a terminal session's process tree on the host (or clears the
// tombstone of an exited one) and drops the agent's view of it.

#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/terminal_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace term_close {
namespace {

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("term_id").required(),
    arg::flag("force_kill"),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto term_id = call.args.required_text("term_id");
  if (!term_id) co_return std::unexpected(term_id.error());
  const bool force_kill = call.args.flag("force_kill").value_or(true);
  auto remaining = co_await client::close_terminal(*call.client(), call.target().id, std::string(*term_id), force_kill);
  if (!remaining) {
    co_return std::unexpected(host_request_error(call.client()->host_platform(), remaining.error(), true));
  }
  call.terminals.remove(call.host(), *term_id);
  co_return tool_ok(boost::json::object{{"closed_term_id", *term_id}, {"remaining_sessions", summaries(*remaining)}});
}

}  // namespace
}  // namespace term_close

extern const McpTool term_close_tool{
    .name = "tavo_term_close",
    .description = "Explicitly terminates a remote PTY session's process tree (or clears an exited tombstone).",
    .hints = {.destructive = true},
    .classes = kChangesHost,
    .args = term_close::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "terminal_exec",
    .body = term_close::run,
};

}  // namespace tavo::remote::mcp_core::tools
