#pragma once
// HostFiles: the files a controller may reach on this host, inside the filesystem scope of
// the settings (a phone's shared folder, a desktop user's home, or the whole filesystem),
// and the placing of files a controller uploads. A part of LocalAgentHostBackend, which
// hands it to the host server as the file service; it keeps no state of its own beyond
// what it is built with, and reads the scope from the settings on each request.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_host/host_settings_store.hpp"
#include "remote/server/backend.hpp"
#include "remote/server/fs_scope_ops.hpp"

namespace tavo::app {

namespace srv = remote::server;

class HostFiles final : public srv::FileService {
 public:
  struct Links {
    const HostSettingsStore& settings;
    std::string platform;
    std::filesystem::path staging_dir;
    std::filesystem::path data_dir;
    /// The HOME folder; the process environment's when empty.
    std::optional<std::filesystem::path> home;
    /// Whether hosting is paused (every request is refused then).
    std::function<bool()> paused;
  };
  explicit HostFiles(Links links);

  /// The folder a phone shares ("Documents" of the home), else a desktop user's home
  /// beyond the sandbox scope, else a folder in the staging folder. Made when missing.
  std::filesystem::path shared_storage_root();
  /// Places the staged upload `staged` as `file_name` in `dest_dir` (a downloads folder
  /// when none), copied or moved. Errors: the scope's, or the paused host's.
  Result<std::string> place_staged_file(const std::filesystem::path& staged, std::string_view file_name,
                                        std::optional<std::string_view> dest_dir, srv::PlaceBy how);

  // ---- srv::FileService ----
  Result<proto::records::RemoteFilesListing> list_remote_files(std::string_view target_id,
                                                               std::optional<std::string_view> dir) override;
  Result<void> create_remote_dir(std::string_view target_id, std::string_view path) override;
  Result<void> delete_remote_file(std::string_view target_id, std::string_view path) override;
  Result<std::optional<proto::records::RemoteFileEntry>> stat_remote_file(std::string_view target_id,
                                                                          std::string_view path) override;
  Result<srv::StagedDownload> stage_remote_file_for_download(std::string_view target_id,
                                                             std::string_view path) override;

 private:
  srv::HostFsContext fs_context();
  Result<srv::ScopedHostPath> resolve_path(std::optional<std::string_view> path, bool for_delete);

  const HostSettingsStore& settings_;
  const std::string platform_;
  const bool desktop_;
  const std::filesystem::path staging_dir_;
  const std::filesystem::path data_dir_;
  const std::optional<std::filesystem::path> home_;
  const std::function<bool()> paused_;
};

}  // namespace tavo::app
