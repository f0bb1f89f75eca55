// tavo_fs_read_text: a text file of the host, at most "max_bytes" of it. Only what the
// answer and the binary probe need is fetched: the first max(limit, probe) bytes, however
// large the file.

#include <algorithm>

#include "base/utf8.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_read_text {
namespace {

constexpr std::uint64_t kDefaultReadBytes = 262'144;
constexpr std::uint64_t kMaxReadBytes = 2'097'152;
constexpr std::uint64_t kBinaryProbeBytes = 8'192;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("path").required(),
    arg::integer("max_bytes", 64, 2'097'152),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto path = call.args.required_text("path");
  if (!path) co_return std::unexpected(path.error());
  const std::uint64_t limit = std::min(call.args.whole("max_bytes").value_or(kDefaultReadBytes), kMaxReadBytes);
  auto head = co_await client::read_remote_file_head(*call.client(), call.target().id, std::string(*path),
                                                     std::max(limit, kBinaryProbeBytes), true);
  if (!head) co_return std::unexpected(McpStructuredError::from_backend_err(head.error(), false));
  const std::string_view bytes = head->bytes;
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
    co_return std::unexpected(McpStructuredError::make(
        "BINARY_FILE_REJECTED",
        "target file appears to be binary (contains NUL bytes); use tavo_fs_download instead of tavo_fs_read_text",
        false, false));
  }
  co_return tool_ok(boost::json::object{{"path", *path},
                                        {"total_bytes", head->total_bytes},
                                        {"truncated", head->total_bytes > limit},
                                        {"content", to_utf8_lossy(bytes.substr(0, static_cast<std::size_t>(limit)))}});
}

}  // namespace
}  // namespace fs_read_text

extern const McpTool fs_read_text_tool{
    .name = "tavo_fs_read_text",
    .description = "Reads a UTF-8 text file from the remote host (capped at max_bytes, default 256 KiB).",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = fs_read_text::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .scope = "file_read",
    .body = fs_read_text::run,
};

}  // namespace tavo::remote::mcp_core::tools
