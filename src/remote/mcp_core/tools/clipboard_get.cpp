// tavo_clipboard_get: the plain text of the host's clipboard (at most 128 KiB of it). The
// clipboard holds what the host's human copied, passwords included: reading it needs the
// host's screen-capture grant, and the request says it is an agent's so that the host
// checks the same grant.

#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace clipboard_get {
namespace {

constexpr std::size_t kMaxReadBytes = 128 * 1024;

constexpr McpArg kArgs[] = {arg::host_id(), arg::target_id()};

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  if (!call.target().capabilities.transfer.clipboard_sync) {
    co_return std::unexpected(McpStructuredError::make("CAPABILITY_UNSUPPORTED",
                                                       "target does not support system clipboard sync", false, false));
  }
  auto text = co_await client::get_clipboard(*call.client(), call.target().id, true);
  if (!text) co_return std::unexpected(McpStructuredError::from_backend_err(text.error(), false));
  const std::string_view kept = utf8_prefix(*text, kMaxReadBytes);
  co_return tool_ok(boost::json::object{{"text", kept}, {"truncated", kept.size() < text->size()}});
}

}  // namespace
}  // namespace clipboard_get

extern const McpTool clipboard_get_tool{
    .name = "tavo_clipboard_get",
    .description = "Reads plain text from the remote host's system GUI clipboard.",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = clipboard_get::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .scope = "screen_capture",
    .body = clipboard_get::run,
};

}  // namespace tavo::remote::mcp_core::tools
