// tavo_fs_upload: a file of the transfer folder sent to the host, into a folder or to a
// full destination path, deduplicated by its SHA-256 where the host already has it. What
// is sent is the file opened beneath the folder, so a link swapped in after the check fails
// the open instead of leading elsewhere.

#include <fcntl.h>
#include <sys/stat.h>

#include "base/utf8.hpp"
#include "remote/client/file_requests.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/mcp_core/local_paths.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/local_transfer.hpp"

namespace tavo::remote::mcp_core::tools {
namespace fs_upload {
namespace {

constexpr std::string_view kLeaseModes[] = {"background", "operate"};
constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("local_path").required(),
    arg::text("remote_dir"),
    arg::text("remote_path", "Optional full destination file or directory path on the remote host"),
    arg::text("path", "Alias for remote_path"),
    arg::choice("lease_mode", kLeaseModes),
};

// Where an upload goes: a folder (none: the host's default) and a name (none: the local
// file's). A destination that may be a folder on the host is asked about first.
boost::asio::awaitable<McpResult<RemoteDest>> destination(McpToolCall& call) {
  RemoteDest out;
  const auto dest = call.args.trimmed(call.args.preferred("remote_path", "path"));
  if (!dest) {
    out.dir = call.args.trimmed("remote_dir");
    co_return out;
  }
  const std::string& d = *dest;
  if (d.back() == '/' || d.back() == '\\' || d == "~") {
    out.dir = d;
    co_return out;
  }
  if (d == ".") co_return out;
  // A failed probe is no answer: the destination is then taken as a file path.
  auto probed = co_await client::stat_file_with_origin(*call.client(), call.target().id, d, true);
  if (probed && *probed && (*probed)->is_dir) {
    out.dir = d;
    co_return out;
  }
  co_return split_remote_dest_dir_and_filename(d);
}

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const auto local = call.args.required_text("local_path");
  if (!local) co_return std::unexpected(local.error());
  auto checked = check_local_path(call.backend, *local, false);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto source = checked->folder.open(checked->path.below, O_RDONLY | O_CLOEXEC | O_NOCTTY, false);
  if (!source) co_return std::unexpected(open_error(source.error(), checked->path.canonical));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_return std::unexpected(McpStructuredError::make(
        "FILE_NOT_FOUND", "local file does not exist: " + to_utf8_lossy(checked->path.canonical.string()), false,
        false));
  }
  auto dest = co_await destination(call);
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  client::UploadRequest request;
  request.transfer_kind = "file";
  request.dest_dir = std::move(dest->dir);
  if (!dest->file_name.empty()) request.file_name = std::move(dest->file_name);
  request.local_path = checked->path.canonical;
  request.target_id = call.target().id;
  request.mcp_origin = true;
  auto sent = co_await client::upload_chunked_from_fd(*call.client(), std::move(request), std::move(*source));
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return tool_ok(boost::json::object{{"remote_path", sent->detail}, {"dedup_hit", sent->instant_dedup_hit}});
}

}  // namespace
}  // namespace fs_upload

extern const McpTool fs_upload_tool{
    .name = "tavo_fs_upload",
    .description =
        "Uploads a local file (supports '~' and '%USERPROFILE%') to a remote directory ('remote_dir') or "
        "full destination path ('remote_path' / 'path') via SHA-256 deduplicated E2EE transfer.",
    .hints = {.destructive = true},
    .classes = kChangesHost,
    .args = fs_upload::kArgs,
    .resolves_host = true,
    .gate = McpGate::call_lease,
    .scope = "file_write",
    .body = fs_upload::run,
};

}  // namespace tavo::remote::mcp_core::tools
