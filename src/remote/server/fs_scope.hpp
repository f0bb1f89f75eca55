#pragma once
// The host's filesystem scope: every path a controller names is turned into a host path
// under the scope the device's user chose, or refused with a coded text.
//   "sandbox_shared"  only the shared storage root; every path is taken relative to it
//   "user_home"       the user's home, desktop, downloads and documents folders
//   "full_filesystem" anything the platform mapping yields, except the host data directory
// The resolution checks where the deepest existing ancestor really lies (links followed),
// so links and not-yet-existing paths cannot leave the allowed roots or reach the data
// directory. It also fixes the anchor (the canonical allowed root) and the path below it,
// which the file operations open beneath without following any link (fs_scope_ops), so a
// link swapped in after the check cannot lead anywhere else either.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "remote/server/path_env.hpp"
#include "remote/server/path_mapping.hpp"
#include "remote/server/path_protect.hpp"

namespace tavo::remote::server {

/// What one resolution reads of the host: given afresh for every call.
struct HostFsContext {
  std::string platform;                 // "ios" in the application
  std::filesystem::path staging_dir;    // the data directory's "staging" folder
  std::filesystem::path data_dir;       // the host data directory (keys, settings)
  std::filesystem::path shared_root;    // the shared storage root
  std::string scope;                    // read through normalize_host_filesystem_scope
  EnvLookup env = process_env();
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();

  /// The staging directory's "shared_files" folder when it is the shared storage root.
  std::optional<std::filesystem::path> exempt_root() const;
  HostPathEnv path_env() const;
  DeleteGuardInputs delete_guard() const;
};

/// A resolved path and where file operations must stay.
struct ScopedHostPath {
  ResolvedHostPath resolved;
  /// The canonical allowed root ("/" in "full_filesystem") and the path of the target
  /// below it, with every existing link already resolved (empty: the anchor itself).
  std::filesystem::path anchor;
  std::filesystem::path below;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> exempt_root;
};

/// Where a verified target lies: the canonical root that holds it and the rebuilt target.
struct VerifiedPlace {
  std::filesystem::path anchor;
  std::filesystem::path rebuilt;
};

/// Resolves `path` (absent: the empty text) under the context's scope. `for_delete`: a
/// final link is judged by its own place, not by its target.
Result<ScopedHostPath> resolve_agent_file_path(const HostFsContext& ctx,
                                               std::optional<std::string_view> path,
                                               bool for_delete);

/// Checks that the deepest existing ancestor of `target`, canonicalised, and the target
/// rebuilt on it lie under one of `roots` (skipped when empty) and outside the data
/// directory (except inside `exempt_root`).
Result<VerifiedPlace> verify_canonical_ancestor_within_roots(
    const std::filesystem::path& target, const std::vector<std::filesystem::path>& roots,
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& exempt_root);

}  // namespace tavo::remote::server
