// tavo_term_signal: an out-of-band signal to the foreground process group of an attached
// terminal, or "eof" as the end-of-transmission byte.

#include <algorithm>

#include "proto/wire/terminal.hpp"
#include "remote/client/terminals.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/terminal_steps.hpp"

namespace tavo::remote::mcp_core::tools {
namespace term_signal {
namespace {

constexpr std::string_view kSignals[] = {"sigint", "sigterm", "sigkill", "sigtstp", "sighup", "eof"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("term_id").required(),
    arg::choice("signal", kSignals).required(),
};

bool is_eof_name(std::string_view name) {
  return name.size() == 3 && std::ranges::equal(name, std::string_view("eof"), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto term_id = call.args.required_text("term_id");
  if (!term_id) co_return std::unexpected(term_id.error());
  const auto name = call.args.required_text("signal");
  if (!name) co_return std::unexpected(name.error());
  const std::string term(*term_id);
  const auto num = co_await ensure_mcp_term_attached(call.terminals, call.client(), call.target().id, term);
  if (!num) co_return std::unexpected(std::move(num.error()));
  Result<void> sent;
  if (is_eof_name(*name)) {
    constexpr std::uint8_t kEndOfTransmission[] = {0x04};
    sent = client::send_terminal_input(*call.client(), *num, kEndOfTransmission);
  } else if (const auto code = proto::wire::term_signal_code_from_name(*name)) {
    sent = client::send_terminal_signal(*call.client(), *num, *code);
  } else {
    co_return std::unexpected(invalid_argument("unsupported signal '" + std::string(*name) + "'"));
  }
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return tool_ok(boost::json::object{{"term_id", term}, {"signal", *name}}, IdemDeliveryState::Delivered);
}

}  // namespace
}  // namespace term_signal

extern const McpTool term_signal_tool{
    .name = "tavo_term_signal",
    .description =
        "Sends an out-of-band signal ('sigint', 'sigterm', 'sigkill', 'sigtstp', 'sighup', or 'eof') to "
        "the foreground process group of a remote PTY session.",
    .hints = {.destructive = true},
    .classes = kChangesHost,
    .args = term_signal::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "terminal_exec",
    .body = term_signal::run,
};

}  // namespace tavo::remote::mcp_core::tools
