// The files inside the host's filesystem scope (see host_files.hpp). What a controller
// names is resolved inside the scope first; a phone hides dot names.
#include <cstdlib>

#include "app/agent_host/host_files.hpp"
#include "app/agent_host/host_status.hpp"
#include "base/utf8.hpp"
#include "remote/server/command_exec.hpp"
#include "remote/server/download_local.hpp"
#include "remote/server/fs_scope_ops.hpp"

namespace tavo::app {

HostFiles::HostFiles(Links links)
    : settings_(links.settings),
      platform_(std::move(links.platform)),
      desktop_(srv::is_desktop_platform(platform_)),
      staging_dir_(std::move(links.staging_dir)),
      data_dir_(std::move(links.data_dir)),
      home_(std::move(links.home)),
      paused_(std::move(links.paused)) {}

std::filesystem::path HostFiles::shared_storage_root() {
  std::error_code ec;
  std::optional<std::filesystem::path> home = home_;
  if (!home) {
    if (const char* h = std::getenv("HOME")) home = std::filesystem::path(h);
  }
  if (home) {
    const auto docs = *home / "Documents";
    std::filesystem::create_directories(docs, ec);
    if (std::filesystem::is_directory(docs, ec)) return docs;
  }
  // A desktop user's whole home folder is the root when the scope reaches beyond the sandbox.
  if (desktop_ && settings_.filesystem_scope() != "sandbox_shared") {
    if (!home) {
      if (const char* p = std::getenv("USERPROFILE")) home = std::filesystem::path(p);
    }
    if (home && std::filesystem::is_directory(*home, ec)) return *home;
  }
  const auto fallback = staging_dir_ / "shared_files";
  std::filesystem::create_directories(fallback, ec);
  return fallback;
}

srv::HostFsContext HostFiles::fs_context() {
  srv::HostFsContext ctx;
  ctx.platform = platform_;
  ctx.staging_dir = staging_dir_;
  ctx.data_dir = data_dir_;
  ctx.shared_root = shared_storage_root();
  ctx.scope = settings_.filesystem_scope();
  if (home_) {
    const std::string home = home_->string();
    ctx.env = [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
  }
  return ctx;
}

Result<srv::ScopedHostPath> HostFiles::resolve_path(std::optional<std::string_view> path,
                                                                bool for_delete) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  return srv::resolve_agent_file_path(fs_context(), path, for_delete);
}

Result<proto::records::RemoteFilesListing> HostFiles::list_remote_files(
    std::string_view target_id, std::optional<std::string_view> dir) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  if (dir) {
    const std::string_view t = trim_white_space(*dir);
    if ((t == "@drives" || t == "/@drives") && settings_.filesystem_scope() != "full_filesystem") {
      return fail("FILESYSTEM_SCOPE_DENIED: @drives requires full_filesystem scope");
    }
  }
  TRY(auto p, resolve_path(dir, false));
  // A phone hides dot names; a desktop user sees their own files as they are.
  TRY(auto entries, srv::scoped_list_dir(p, !desktop_));
  return proto::records::RemoteFilesListing{std::string(target_id), p.resolved.current_path, p.resolved.parent_path,
                                            std::move(entries)};
}

Result<std::optional<proto::records::RemoteFileEntry>> HostFiles::stat_remote_file(
    std::string_view, std::string_view path) {
  TRY(auto p, resolve_path(path, false));
  return srv::scoped_stat(p);
}

Result<void> HostFiles::create_remote_dir(std::string_view, std::string_view path) {
  TRY(auto p, resolve_path(path, false));
  return srv::scoped_create_dir(p);
}

Result<void> HostFiles::delete_remote_file(std::string_view, std::string_view path) {
  TRY(auto p, resolve_path(path, true));
  TRY_VOID(srv::ensure_safe_delete_target(p.resolved, fs_context().delete_guard()));
  return srv::scoped_delete(p);
}

Result<std::string> HostFiles::place_staged_file(const std::filesystem::path& staged,
                                                             std::string_view file_name,
                                                             std::optional<std::string_view> dest_dir,
                                                             srv::PlaceBy how) {
  const std::string_view wanted = dest_dir ? trim_white_space(*dest_dir) : std::string_view{};
  std::string_view fallback = "/Download/TaVoShare";
  if (desktop_ && settings_.filesystem_scope() != "sandbox_shared") fallback = "@downloads/TaVoShare";
  const std::string_view dest = wanted.empty() ? fallback : wanted;
  TRY(auto p, resolve_path(dest, false));
  // A controller's file name cannot name a hidden, control-character or traversal name.
  return srv::scoped_place_file(p, staged, srv::sanitize_agent_file_name(file_name), how);
}

Result<srv::StagedDownload> HostFiles::stage_remote_file_for_download(std::string_view,
                                                                                  std::string_view path) {
  TRY(auto p, resolve_path(path, false));
  TRY(auto opened, srv::scoped_open_for_download(p));
  return srv::StagedDownload{p.resolved.host_path, std::move(opened.file_name), false,
                             std::make_shared<UniqueFd>(std::move(opened.fd))};
}

}  // namespace tavo::app
