// tavo_term_resize: a new character grid for an attached terminal, on the host and in the
// agent's view of it.

#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/terminal_views.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/terminal_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace term_resize {
namespace {

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("term_id").required(),
    arg::integer("cols", 20, 400).required(),
    arg::integer("rows", 6, 200).required(),
};

McpResult<void> check_size(std::optional<std::uint64_t> cols, std::optional<std::uint64_t> rows) {
  if (!cols) return std::unexpected(invalid_argument("tavo_term_resize requires integer 'cols' (20..=400)"));
  if (!rows) return std::unexpected(invalid_argument("tavo_term_resize requires integer 'rows' (6..=200)"));
  if (*cols < 20 || *cols > 400 || *rows < 6 || *rows > 200) {
    return std::unexpected(invalid_argument("cols (" + std::to_string(*cols) + ") must be 20..=400 and rows (" +
                                            std::to_string(*rows) + ") must be 6..=200"));
  }
  return {};
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto term_id = call.args.required_text("term_id");
  if (!term_id) co_return std::unexpected(term_id.error());
  const auto cols = call.args.whole("cols");
  const auto rows = call.args.whole("rows");
  if (auto checked = check_size(cols, rows); !checked) co_return std::unexpected(std::move(checked.error()));
  const std::string term(*term_id);
  const auto num = co_await ensure_mcp_term_attached(call.terminals, call.client(), call.target().id, term);
  if (!num) co_return std::unexpected(std::move(num.error()));
  const auto c16 = static_cast<std::uint16_t>(*cols), r16 = static_cast<std::uint16_t>(*rows);
  if (auto sent = client::send_terminal_resize(*call.client(), *num, c16, r16, 0, 0); !sent) {
    co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  }
  call.terminals.resize(call.host(), term, c16, r16);
  co_return tool_ok(boost::json::object{{"term_id", term}, {"cols", *cols}, {"rows", *rows}},
                    IdemDeliveryState::Delivered);
}

}  // namespace
}  // namespace term_resize

extern const McpTool term_resize_tool{
    .name = "tavo_term_resize",
    .description = "Resizes an active remote PTY session's character grid (cols 20..=400, rows 6..=200).",
    .classes = kChangesHost,
    .args = term_resize::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "terminal_exec",
    .body = term_resize::run,
};

}  // namespace tavo::remote::mcp_core::tools
