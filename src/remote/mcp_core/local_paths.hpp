#pragma once
// The checks on the paths an agent names for file transfers: local paths of this device,
// which must lie in the one transfer folder, and remote destinations, split into folder
// and file name. The checks read the file system and the environment (HOME, USERPROFILE)
// but change nothing; the transfer itself then opens what was checked beneath the folder,
// so a link swapped in afterwards cannot lead out of it.
//
// All failures are McpStructuredError values, neither retryable nor dirty, no details.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core {

/// Where local transfer paths may lead.
struct LocalPathPolicy {
  std::filesystem::path data_dir;         // the application's data directory; empty: none
  std::filesystem::path transfer_folder;  // canonical; the only folder transfers use
};

/// A local path that passed the checks.
struct LocalTransferPath {
  std::filesystem::path canonical;  // links resolved as far as the path exists
  std::filesystem::path below;      // the part beneath the transfer folder; empty for the folder itself
};

/// Checks, in this order: trimmed text empty or holding a NUL (INVALID_ARGUMENT); "~",
/// "~/", "~\" and "%USERPROFILE%" expanded; a ".." component (PATH_TRAVERSAL_FORBIDDEN);
/// a relative path taken against the transfer folder; resolved through its deepest
/// existing ancestor (a dangling link on the way: FILESYSTEM_SCOPE_DENIED); the data
/// directory and credential or autostart folders (FILESYSTEM_SCOPE_DENIED); outside the
/// transfer folder (FILESYSTEM_SCOPE_DENIED); unless `allow_missing`, not an existing
/// regular file (FILE_NOT_FOUND).
McpResult<LocalTransferPath> validate_local_mcp_transfer_path(std::string_view text, bool allow_missing,
                                                               const LocalPathPolicy& policy);

/// `path` (absolute) with its longest existing prefix made canonical and the missing names
/// appended; FILESYSTEM_SCOPE_DENIED when a link on the way dangles.
McpResult<std::filesystem::path> canonicalize_deepest_existing_ancestor(const std::filesystem::path& path);

/// Whether a component of `path` is ".ssh", ".gnupg" or ".aws", or it runs through
/// Library/LaunchAgents, Library/LaunchDaemons, .config/autostart, .config/systemd/user or
/// Microsoft/Windows/Start Menu/Programs/Startup (whole components, ASCII case ignored).
bool is_sensitive_local_credential_or_autostart_path(const std::filesystem::path& path);

/// A remote destination split into its folder (none: the host's default) and file name.
struct RemoteDest {
  std::optional<std::string> dir;
  std::string file_name;
  friend bool operator==(const RemoteDest&, const RemoteDest&) = default;
};

/// Trimmed, "\" read as "/", trailing "/" dropped, split at the last "/" ("/" and "X:/"
/// kept as folders, "." as none). INVALID_ARGUMENT naming `dest` as given for nothing
/// left, ".", "~", "..", a drive root, or a file name that is empty, "." or "..".
McpResult<RemoteDest> split_remote_dest_dir_and_filename(std::string_view dest);

/// A fresh private folder (0700) in "mcp_tmp" (0700) of `data_dir`, named by 32 random
/// hex digits; the caller removes it. IO_ERROR without a data directory or when a folder
/// cannot be made.
McpResult<std::filesystem::path> create_private_mcp_tmp_subdir(const std::filesystem::path& data_dir);

}  // namespace tavo::remote::mcp_core
