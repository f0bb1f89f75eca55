#pragma once
// What a controller must never reach or remove on the host: the host data directory (its
// keys, PIN and settings), its ancestors when deleting, the protected system roots and the
// user's and the application's own root folders. Blocking file-system metadata calls;
// nothing here changes anything on disk.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "remote/server/path_env.hpp"
#include "remote/server/path_mapping.hpp"

namespace tavo::remote::server {

/// `path` with every link resolved except a final one: the canonical path when the entry
/// is no link (or its metadata cannot be read) and canonicalisation succeeds; otherwise the
/// canonical parent joined with the final name; none when neither works.
std::optional<std::filesystem::path> host_canonical_non_following(const std::filesystem::path& path);

/// Whether `path` (as written, without a final link followed, or fully resolved) lies in
/// the data directory, or with `include_ancestors` above it. Paths inside `exempt_root`
/// (a folder inside the data directory that controllers may use) never touch.
bool host_path_touches_data_dir(const std::filesystem::path& path,
                                const std::filesystem::path& data_dir,
                                const std::optional<std::filesystem::path>& exempt_root,
                                bool include_ancestors);

/// Whether a key made with `lowercase_all` true is a protected system root ("/", "/etc",
/// "c:/windows", ...).
bool is_protected_system_key(std::string_view key);

/// What the delete protection compares against.
struct DeleteGuardInputs {
  std::filesystem::path shared_root;
  std::optional<std::filesystem::path> exempt_root;
  HostPathEnv env;
  std::filesystem::path data_dir;
  std::filesystem::path process_temp_dir;
};

/// Lets a deletion of `target` proceed, or refuses it with a "DELETE_PROTECTED_PATH: "
/// text: the root of the mapping, top-level and protected system roots (also through a
/// link), the user's and application's root folders themselves, the data directory, its
/// contents and its ancestors.
Result<void> ensure_safe_delete_target(const ResolvedHostPath& target, const DeleteGuardInputs& in);

/// The system's text for an errno value.
std::string os_error_text(int err);

}  // namespace tavo::remote::server
