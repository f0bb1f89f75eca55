#pragma once
// Turning a controller's path text into a host path with its controller-facing display
// paths, by the rules of the host's platform and without any scope policy: virtual
// prefixes ("@home", "@downloads", ...), home prefixes ("~/..."), environment prefixes
// ("$HOME", "${TMPDIR}", "%APPDATA%", ...), segment validation and the display forms.
// "macos" and "linux" show home-relative paths with absolute system paths, "windows"
// drive letters, every other platform (also "ios" and "android") everything under the
// given root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote/server/path_env.hpp"
#include "remote/server/path_segments.hpp"

namespace tavo::remote::server {

/// A host path resolved for a controller: the path the operation acts on and the
/// controller-facing paths of it and of its parent ("/" shows the mapping's root).
struct ResolvedHostPath {
  std::filesystem::path host_path;
  std::string current_path;
  std::optional<std::string> parent_path;

  friend bool operator==(const ResolvedHostPath&, const ResolvedHostPath&) = default;
};

/// A prefix expansion: the host folder the prefix names and the rest of the request.
struct PathExpansion {
  std::string base;
  std::string rest;
};

/// The expansion of a virtual, home, "$" or "%" prefix of `path`; none for other texts
/// and for unknown names. Pure text work.
std::optional<PathExpansion> expand_virtual_or_env_prefix(std::string_view path,
                                                          const HostPathEnv& env);

/// The platform mapping of `path` (absent: the empty text) with `root` as the root of the
/// phone mapping. Fails with the NUL and segment errors ("INVALID_PATH: ...",
/// "PATH_TRAVERSAL_FORBIDDEN: ..."). The "macos"/"linux" mapping probes whether a first
/// segment exists in the home or at "/".
Result<ResolvedHostPath> resolve_host_file_path_with_env(const HostPathEnv& env,
                                                         const std::filesystem::path& root,
                                                         std::optional<std::string_view> path);

/// The display paths of segments s1..sn: "/s1/.../sn" ("/" for none) and the parent
/// (none for n = 0, "/" for n = 1).
ResolvedHostPath display_under(std::filesystem::path host_path, const PathSegments& segments);

}  // namespace tavo::remote::server
