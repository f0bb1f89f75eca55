#pragma once
// Where the host user's folders are (home, desktop, downloads, documents, temporary), the
// path environment built from them for one path resolution, the filesystem scope names
// and the check of the operating-system permissions that hosting needs. Nothing here is
// cached: every call reads the environment and the user-directories file again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proto/records/entries.hpp"

namespace tavo::remote::server {

/// Reads one environment variable: its raw value, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The process environment.
EnvLookup process_env();

/// The path environment of one resolution: the host's platform name ("ios" in the
/// application; "windows", "macos", "linux" and "android" select other rules), the user's
/// folders and the APPDATA / LOCALAPPDATA values.
struct HostPathEnv {
  std::string os;
  proto::records::KnownUserPaths known;
  std::optional<std::string> appdata;
  std::optional<std::string> local_appdata;
};

/// The user's folders: home from HOME (else USERPROFILE; trailing "/" removed; the
/// temporary folder when nothing is left), desktop / downloads / documents from
/// XDG_*_DIR, else the home's ".config/user-dirs.dirs", else home + "/Desktop" etc.
proto::records::KnownUserPaths detect_known_user_paths(const EnvLookup& env,
                                                       const std::filesystem::path& temp_dir);
proto::records::KnownUserPaths detect_known_user_paths();

/// The environment of one resolution; `fallback_home` replaces an empty home.
HostPathEnv build_live_host_path_env(std::string_view os, const std::filesystem::path& fallback_home,
                                     const EnvLookup& env, const std::filesystem::path& temp_dir);
HostPathEnv build_live_host_path_env(std::string_view os, const std::filesystem::path& fallback_home);

/// A message naming the permissions that hosting still needs on `os`, or none.
std::optional<std::string> validate_host_permissions(std::string_view os,
                                                     bool screen_capture_granted,
                                                     bool input_control_granted);

inline constexpr std::string_view kScopeSandboxShared = "sandbox_shared";
inline constexpr std::string_view kScopeUserHome = "user_home";
inline constexpr std::string_view kScopeFullFilesystem = "full_filesystem";

/// "full_filesystem" and "user_home" (white space trimmed, case-sensitive) as they are;
/// everything else is the narrowest scope, "sandbox_shared".
std::string normalize_host_filesystem_scope(std::string_view text);

/// The scope of a settings file without one.
inline std::string default_host_filesystem_scope() { return std::string(kScopeSandboxShared); }

}  // namespace tavo::remote::server
