// tavo_fs_write_text: a text of at most 256 KiB written whole to a file of the host: staged
// in a private folder of the data directory, then pushed as one upload.

#include <filesystem>
#include <system_error>

#include "base/atomic_file.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/local_paths.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_write_text {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxWriteBytes = 262'144;

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("path").required(),
    arg::text("content").required(),
};

// The private staging folder of one call, removed with its contents when the call ends
// in any way (also when its task is dropped).
struct StagingDir {
  fs::path path;
  explicit StagingDir(fs::path p) : path(std::move(p)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto path = call.args.required_text("path");
  if (!path) co_return std::unexpected(path.error());
  const auto content = call.args.text("content");
  if (!content) co_return std::unexpected(invalid_argument("missing 'content'"));
  const std::string_view text = *content;
  if (text.size() > kMaxWriteBytes) {
    co_return std::unexpected(McpStructuredError::make(
        "MESSAGE_TOO_LARGE", "tavo_fs_write_text is capped at 256 KiB; use tavo_fs_upload for larger files", false,
        false));
  }
  auto dest = split_remote_dest_dir_and_filename(*path);
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  auto made = create_private_mcp_tmp_subdir(call.backend.data_dir());
  if (!made) co_return std::unexpected(std::move(made.error()));
  const StagingDir staging(std::move(*made));
  const fs::path staged = staging.path / dest->file_name;
  if (auto written = atomic_write_string(staged, text); !written) {
    co_return std::unexpected(
        McpStructuredError::make("IO_ERROR", "temp write failed: " + written.error(), false, false));
  }
  auto sent = co_await client::upload_and_push_file_as_with_origin(*call.client(), call.target().id, staged, dest->dir,
                                                                   dest->file_name, true);
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return tool_ok(
      boost::json::object{{"path", sent->first}, {"bytes_written", text.size()}, {"dedup_hit", sent->second}});
}

}  // namespace
}  // namespace fs_write_text

extern const McpTool fs_write_text_tool{
    .name = "tavo_fs_write_text",
    .description =
        "Writes UTF-8 text (<= 256 KiB) atomically to a file on the remote host. Bare filenames resolve to "
        "the remote user's default home/shared directory.",
    .hints = {.destructive = true},
    .classes = kChangesHost,
    .args = fs_write_text::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "file_write",
    .body = fs_write_text::run,
};

}  // namespace tavo::remote::mcp_core::tools
