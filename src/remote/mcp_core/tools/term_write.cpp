// tavo_term_write: sends input (at most 16 KiB) to an attached terminal and, with
// "wait_ms", gives the output that came in the meantime. An exit notice stays in the view
// for the next read.

#include <span>

#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/terminal_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace term_write {
namespace {

constexpr std::size_t kMaxInput = 16'384;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("term_id").required(),
    arg::text("input").required(),
    arg::integer("wait_ms", 0, 5'000),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  const auto term_id = args.required_text("term_id");
  if (!term_id) co_return std::unexpected(term_id.error());
  const auto input = args.required_text("input");
  if (!input) co_return std::unexpected(input.error());
  if (input->size() > kMaxInput) {
    co_return std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "terminal input exceeds " + std::to_string(kMaxInput / 1024) + " KiB cap", false, false));
  }
  const std::string term(*term_id);
  const auto num = co_await ensure_mcp_term_attached(call.terminals, call.client(), call.target().id, term);
  if (!num) co_return std::unexpected(std::move(num.error()));
  const std::uint64_t wait_ms = wait_arg(args, 0);

  auto& client = *call.client();
  const auto sent = std::chrono::steady_clock::now();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input->data()), input->size());
  if (auto ok = client::send_terminal_input(client, *num, bytes); !ok) {
    co_return std::unexpected(McpStructuredError::from_backend_err(ok.error(), true));
  }
  const std::uint64_t ipc = whole_ms_since(sent);
  std::string observed;
  if (wait_ms > 0) {
    if (!co_await sleep_unless_paused(call.sessions, call.host(), wait_ms)) {
      co_return std::unexpected(paused_error(true));
    }
    const client::TerminalDrain drained = client::drain_terminal_output(client, *num);
    if (drained.has_output || drained.exit) {
      observed = call.terminals.absorb_and_take(call.host(), term, drained.bytes, exit_notice(drained)).value_or("");
    }
  }
  co_return tool_ok(boost::json::object{{"term_id", term},
                                        {"bytes_written", input->size()},
                                        {"confirmation", idem_state_json_text(IdemDeliveryState::Delivered)},
                                        {"observed_change", !observed.empty()},
                                        {"observed_output", observed},
                                        {"timing_ms", call.timing_ms(ipc, ipc, wait_ms)}},
                    IdemDeliveryState::Delivered);
}

}  // namespace
}  // namespace term_write

extern const McpTool term_write_tool{
    .name = "tavo_term_write",
    .description =
        "Writes stdin characters or key sequences (include '\\n' or '\\r' to submit, <= 16 KiB) to an open "
        "remote PTY session, with optional wait_ms post-observation.",
    .hints = {.destructive = true, .open_world = true},
    .classes = kChangesHost,
    .args = term_write::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "terminal_exec",
    .body = term_write::run,
};

}  // namespace tavo::remote::mcp_core::tools
