// tavo_clipboard_set: plain text (at most 64 KiB, no NUL) written to the host's clipboard, with
// the host's GUI-input grant; the request says it is an agent's.

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace clipboard_set {
namespace {

constexpr std::size_t kMaxWriteBytes = 64 * 1024;

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id(), arg::text("text").required()};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  if (!call.target().capabilities.transfer.clipboard_sync) {
    co_return std::unexpected(McpStructuredError::make("CAPABILITY_UNSUPPORTED",
                                                       "target does not support system clipboard sync", false, false));
  }
  const auto text = call.args.required_text("text");
  if (!text) co_return std::unexpected(text.error());
  if (auto plain = check_clipboard_text("text", *text); !plain) co_return std::unexpected(std::move(plain.error()));
  if (text->size() > kMaxWriteBytes) {
    co_return std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "clipboard write exceeds " + std::to_string(kMaxWriteBytes / 1024) + " KiB limit", false,
        false));
  }
  const std::size_t chars = count_chars(*text);
  auto written = co_await client::set_clipboard(*call.client(), call.target().id, std::string(*text), true);
  if (!written) co_return std::unexpected(McpStructuredError::from_backend_err(written.error(), true));
  co_return tool_ok(boost::json::object{{"chars", chars}});
}

}  // namespace
}  // namespace clipboard_set

extern const McpTool clipboard_set_tool{
    .name = "tavo_clipboard_set",
    .description = "Writes plain text (<= 64 KiB) to the remote host's system GUI clipboard.",
    .hints = {.destructive = true},
    .classes = kChangesHost,
    .args = clipboard_set::kArgs,
    .resolves_host = true,
    .gate = McpGate::operate,
    .scope = "gui_input",
    .body = clipboard_set::run,
};

}  // namespace tavo::remote::mcp_core::tools
