// tavo_fs_download: a file of the host saved into the transfer folder, into a folder of it
// or to an exact path, its SHA-256 checked. The folder is opened (made when missing) before
// anything is asked of the host, and a file of the same name stays.

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "remote/client/file_download.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/local_transfer.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_download {
namespace {

namespace fs = std::filesystem;

constexpr McpArg kArgs[] = {
    arg::host_id(),           arg::target_id(),
    arg::text("remote_path"), arg::text("path", "Alias for remote_path"),
    arg::text("local_dir"),   arg::text("local_path", "Exact local destination file path (or directory)"),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  const auto remote = args.trimmed(args.preferred("remote_path", "path"));
  if (!remote) co_return std::unexpected(invalid_argument("tavo_fs_download requires 'remote_path' (or 'path')"));
  const auto local_path = args.trimmed("local_path");
  const auto local_dir = args.trimmed("local_dir");
  if (!local_path && !local_dir) {
    co_return std::unexpected(invalid_argument("tavo_fs_download requires either 'local_dir' or 'local_path'"));
  }
  const std::string& text = local_path ? *local_path : *local_dir;
  auto checked = check_local_path(call.backend, text, true);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const LocalTransferPath& at = checked->path;
  std::error_code ec;
  const bool into_dir = !local_path || text.back() == '/' || text.back() == '\\' || fs::is_directory(at.canonical, ec);
  const fs::path dir = into_dir ? at.below : at.below.parent_path();
  std::optional<std::string> name;
  if (!into_dir) name = at.below.filename().string();
  auto opened = checked->folder.open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, true);
  if (!opened) co_return std::unexpected(open_error(opened.error(), checked->folder.path / dir));
  auto handle = std::make_shared<UniqueFd>(std::move(*opened));
  client::DownloadFolder folder;
  folder.shown = dir.empty() ? checked->folder.path : checked->folder.path / dir;
  folder.open = [handle]() -> Result<UniqueFd> {
    UniqueFd fd(::fcntl(handle->get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return fail(std::system_category().message(errno));
    return fd;
  };
  // A file of the same name stays: the download takes "name (1).ext" instead.
  folder.keep_existing = true;
  auto saved = co_await client::download_remote_file_into(*call.client(), call.target().id, *remote, std::move(folder),
                                                          true, std::move(name));
  if (!saved) co_return std::unexpected(McpStructuredError::from_backend_err(saved.error(), true));
  co_return tool_ok(boost::json::object{{"local_path", saved->path}, {"bytes", saved->size}});
}

}  // namespace
}  // namespace fs_download

extern const McpTool fs_download_tool{
    .name = "tavo_fs_download",
    .description =
        "Downloads a file from the remote host ('remote_path' or 'path') into 'local_dir' or directly to "
        "'local_path' (requires 'background' or 'operate' mode) and verifies SHA-256 integrity.",
    .hints = {.destructive = true},
    .classes = kChangesHost,
    .args = fs_download::kArgs,
    .resolves_host = true,
    .gate = McpGate::background_or_operate,
    .scope = "file_read",
    .body = fs_download::run,
};

}  // namespace tavo::remote::mcp_core::tools
