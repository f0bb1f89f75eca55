// tavo_term_open: opens a persistent terminal session on the host's target and attaches
// it for the agent; it survives disconnects until it exits or is closed.

#include "json/writer.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::mcp_core::tools {
namespace term_open {
namespace {

namespace asio = boost::asio;
namespace pm = proto::messages;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("title"),
    arg::text("custom_title"),
    arg::text("shell"),
    arg::text("cwd"),
    arg::text_map("env"),
    arg::integer("cols", 20, 400),
    arg::integer("rows", 6, 200),
    arg::flag("persistent"),
};

// The host's answer to an open with environment variables, read as the client reads it.
asio::awaitable<McpResult<client::TerminalAttachment>> open_with_env(client::TrpRemoteClient& c,
                                                                     pm::req::OpenTerminal open) {
  auto reply = co_await c.call_rpc(pm::TrpRpcRequest(std::move(open)), 15);
  if (!reply) co_return std::unexpected(host_request_error(c.host_platform(), reply.error(), false));
  auto* attached = std::get_if<pm::evt::TerminalAttached>(&*reply);
  if (!attached) {
    co_return std::unexpected(McpStructuredError::make(
        "EXECUTION_FAILED", "unexpected open_terminal reply: " + pm::event_text_form(*reply), false, false));
  }
  client::TerminalAttachment out;
  if (auto bytes = ws::base64_decode(attached->payload_base64)) out.snapshot = std::move(*bytes);
  out.summary = std::move(attached->summary);
  out.hydrate_mode = std::move(attached->hydrate_mode);
  out.term_num = attached->term_num;
  co_return out;
}

asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  pm::req::OpenTerminal open;
  open.target_id = call.target().id;
  open.custom_title = copied(args.text(args.preferred("title", "custom_title")));
  open.shell = copied(args.text("shell"));
  open.cwd = copied(args.text("cwd"));
  auto env = args.text_map("env");
  if (!env) co_return std::unexpected(std::move(env.error()));
  open.env = std::move(*env);
  const client::TerminalSize size =
      client::held_terminal_size(args.whole("cols").value_or(120), args.whole("rows").value_or(36));
  open.cols = size.cols;
  open.rows = size.rows;
  open.persistent = args.flag("persistent").value_or(true);
  open.mcp_origin = true;

  const McpClient& c = call.client();
  McpResult<client::TerminalAttachment> opened;
  if (open.env.empty()) {
    auto plain = co_await client::open_terminal(*c, open.target_id, open.custom_title, open.shell, open.cwd, open.cols,
                                                open.rows, open.persistent, true);
    if (!plain) co_return std::unexpected(host_request_error(c->host_platform(), plain.error(), false));
    opened = std::move(*plain);
  } else {
    opened = co_await open_with_env(*c, std::move(open));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  call.terminals.attach(c->host_id(), opened->summary.term_id, c, opened->term_num, size.cols, size.rows,
                        opened->snapshot);
  co_return tool_ok(
      boost::json::object{{"session", json::write_record(opened->summary)}, {"hydrate_mode", opened->hydrate_mode}});
}

}  // namespace
}  // namespace term_open

extern const McpTool term_open_tool{
    .name = "tavo_term_open",
    .description =
        "Opens a new persistent interactive PTY terminal session on the remote host (allowed in "
        "'background' and 'operate'; survives disconnects until natural exit or tavo_term_close).",
    .hints = {.open_world = true},
    .classes = kChangesHost,
    .args = term_open::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "terminal_exec",
    .body = term_open::run,
};

}  // namespace tavo::remote::mcp_core::tools
