/*
 * Checks local paths named for file transfers, splits remote destinations into folder and file
 * name, and makes private temporary folders. validate_local_mcp_transfer_path runs the local
 * checks: the text has its home shorthand expanded, is resolved through its deepest existing
 * ancestor, and is then tested against the data directory, the sensitive folders and the transfer
 * folder. Several tests look at both the spelled and the resolved path, because a link can make
 * the two differ. The functions keep no state between calls, and failures come back as error
 * values.
 */
#include "remote/mcp_core/local_paths.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace fs = std::filesystem;

McpStructuredError path_refusal(std::string code, std::string message) {
  return McpStructuredError::make(std::move(code), std::move(message), false, false);
}

McpStructuredError scope_denied(std::string message) { return path_refusal("FILESYSTEM_SCOPE_DENIED", std::move(message)); }

// An environment variable that is set to valid text; an empty one counts as unset.
std::optional<std::string> env_text(const char* name) {
  // Text that is not valid UTF-8 also counts as unset, so the caller moves on to its second
  // variable.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The order follows the shorthand: "~" asks HOME first and "%USERPROFILE%" asks USERPROFILE first,
// each falling back to the other.
std::optional<std::string> home_from(const char* first, const char* second) {
  if (auto v = env_text(first)) return v;
  return env_text(second);
}

// The home shorthands of `t`; `t` itself when none applies or no home is known.
fs::path expand_home(std::string_view t) {
  if (t.size() > 1 && t[0] == '~' && (t[1] == '/' || t[1] == '\\')) {
    if (auto home = home_from("HOME", "USERPROFILE")) return fs::path(*home) / fs::path(t.substr(2));
  } else if (t.size() >= 13 && ascii_iequals(t.substr(0, 13), "%USERPROFILE%")) {
    if (auto home = home_from("USERPROFILE", "HOME")) {
      // 13 is the length of "%USERPROFILE%". Separators after it are stripped because joining an
      // absolute right side would drop the home: "%USERPROFILE%/a" would become "/a".
      std::string_view rest = t.substr(13);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      return rest.empty() ? fs::path(*home) : fs::path(*home) / fs::path(rest);
    }
  } else if (t == "~") {
    if (auto home = home_from("HOME", "USERPROFILE")) return fs::path(*home);
  }
  return fs::path(t);
}

// Whether `path` is `root` or lies below it, component by component (both absolute).
bool path_lies_within(const fs::path& path, const fs::path& root) {
  // "/data/x" against "/data" gives "x" and counts as inside, as does "/data" itself, which gives
  // ".". "/data2" gives "../data2" and is outside, though a plain string prefix test would accept
  // it. An empty result means that no relative path exists.
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Falls back to the spelled path when resolving fails, so the comparison with the data directory
// still takes place.
fs::path canonical_or_given(const fs::path& dir) {
  auto c = canonicalize_deepest_existing_ancestor(dir);
  return c ? *c : dir;
}

// stat follows links, so a link to a regular file counts; a failing stat counts as no file.
bool names_regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks for `seq` as neighbouring components at any depth: "home", "u", ".config", "autostart"
// matches {".config", "autostart"} at i = 2. `parts` must already be lower case, as the comparison
// is exact.
bool runs_through(const std::vector<std::string>& parts, std::span<const std::string_view> seq) {
  if (seq.size() > parts.size()) return false;
  for (std::size_t i = 0; i + seq.size() <= parts.size(); ++i) {
    bool all = true;
    for (std::size_t j = 0; j < seq.size() && all; ++j) all = parts[i + j] == seq[j];
    if (all) return true;
  }
  return false;
}

McpStructuredError invalid_remote(std::string_view dest) {
  return invalid_argument("invalid remote file path '" + std::string(dest) + "'");
}

bool drive_letter(std::string_view s) {
  return s.size() == 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

McpResult<fs::path> canonicalize_deepest_existing_ancestor(const fs::path& path) {
  // Names climbed past, deepest first. For "/t/a/b.txt" with only "/t" existing this holds
  // "b.txt", "a", and the reverse walk below appends "a" and then "b.txt".
  std::vector<fs::path> removed;
  fs::path current = path;
  for (;;) {
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) canonical /= *it;
      return canonical;
    }
    // The name exists as a link but could not be resolved. Climbing on would treat it as a plain
    // missing name, and a later write through it could land wherever the link points.
    if (fs::is_symlink(fs::symlink_status(current, ec))) {
      return std::unexpected(scope_denied("local transfer path traverses a broken or dangling symlink: " +
                                          to_utf8_lossy(current.string())));
    }
    const fs::path name = current.filename();
    if (name.empty()) return path;
    removed.push_back(name);
    const fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return path;
    current = parent;
  }
}

bool is_sensitive_local_credential_or_autostart_path(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& piece : path) {
    const std::string text = piece.string();
    // Dropping "." and the empty piece left by a trailing slash keeps real neighbours adjacent, so
    // ".config/./autostart" still matches.
    if (piece == path.root_path() || text == "/" || text == "." || text.empty()) continue;
    parts.push_back(ascii_lower(to_utf8_lossy(text)));
  }
  // These names count on their own at any depth, so the folder itself and everything below it
  // match.
  for (const auto& p : parts)
    if (p == ".ssh" || p == ".gnupg" || p == ".aws") return true;
  static constexpr std::array<std::string_view, 2> kAgents{"library", "launchagents"};
  static constexpr std::array<std::string_view, 2> kDaemons{"library", "launchdaemons"};
  static constexpr std::array<std::string_view, 2> kAutostart{".config", "autostart"};
  static constexpr std::array<std::string_view, 3> kSystemd{".config", "systemd", "user"};
  static constexpr std::array<std::string_view, 5> kStartup{"microsoft", "windows", "start menu", "programs",
                                                            "startup"};
  return runs_through(parts, kAgents) || runs_through(parts, kDaemons) || runs_through(parts, kAutostart) ||
         runs_through(parts, kSystemd) || runs_through(parts, kStartup);
}

McpResult<LocalTransferPath> validate_local_mcp_transfer_path(std::string_view text, bool allow_missing,
                                                               const LocalPathPolicy& policy) {
  const std::string_view t = trim_white_space(text);
  if (t.empty() || t.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_argument("local path must be a non-empty string without NUL bytes"));
  }
  // From here on the checks and the messages use this one converted text, so what is tested is
  // also what is reported.
  const std::string expanded = to_utf8_lossy(expand_home(t).string());
  const fs::path given(expanded);
  // Refused before anything is resolved, since ".." behind a link leads somewhere else on disk
  // than in the text. Expansion came first, so a ".." from the home variable is refused too.
  for (const auto& piece : given) {
    if (piece == "..") {
      return std::unexpected(path_refusal("PATH_TRAVERSAL_FORBIDDEN", "local path must not contain '..'"));
    }
  }
  // A relative path names a file of the transfer folder, not of whatever folder the
  // program happens to run in.
  const fs::path absolute = given.is_absolute() ? given : policy.transfer_folder / given;
  auto canonical = canonicalize_deepest_existing_ancestor(absolute);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (!policy.data_dir.empty()) {
    // Two comparisons: the resolved pair catches a link elsewhere that leads into the data
    // directory, the spelled pair a path written through the data directory whose links lead out
    // of it.
    const fs::path data = canonical_or_given(policy.data_dir);
    if (path_lies_within(*canonical, data) || path_lies_within(absolute.lexically_normal(), policy.data_dir.lexically_normal())) {
      return std::unexpected(scope_denied(
          "access to TaVo Remote local vault/configuration data directory is forbidden via MCP file transfer"));
    }
  }
  // Both forms again: a harmless-looking link may resolve into ".ssh", and a ".ssh" may itself be
  // a link to a folder with another name.
  if (is_sensitive_local_credential_or_autostart_path(*canonical) ||
      is_sensitive_local_credential_or_autostart_path(absolute)) {
    return std::unexpected(scope_denied(
        "access to local SSH/GPG/AWS credentials or OS autostart directories is forbidden via MCP file transfer"));
  }
  // Without a transfer folder everything is refused. The folder is compared as it stands, so it
  // must already be canonical; otherwise paths resolved beneath it would not match.
  if (policy.transfer_folder.empty() || !path_lies_within(*canonical, policy.transfer_folder)) {
    return std::unexpected(scope_denied("local path is outside the MCP transfer folder '" +
                                        to_utf8_lossy(policy.transfer_folder.string()) +
                                        "'; copy the file there first"));
  }
  // Asked after the scope checks, so a path outside the folder gets the scope refusal whether or
  // not it exists.
  if (!allow_missing && !names_regular_file(*canonical)) {
    return std::unexpected(path_refusal("FILE_NOT_FOUND", "local file does not exist: " + expanded));
  }
  // Must be computed before `canonical` is moved into the result. The folder itself yields ".",
  // which is cleared to the empty path; that needs `allow_missing`, as a folder is no regular
  // file.
  fs::path below = canonical->lexically_relative(policy.transfer_folder);
  if (below == ".") below.clear();
  return LocalTransferPath{std::move(*canonical), std::move(below)};
}

McpResult<RemoteDest> split_remote_dest_dir_and_filename(std::string_view dest) {
  std::string s(trim_white_space(dest));
  for (char& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  // "/" alone has lost its slash by now and is refused here as empty.
  if (s.empty() || s == "." || s == "~" || s == "..") return std::unexpected(invalid_remote(dest));
  // Reached by "C:" and by "C:\", whose separator was dropped above.
  if (drive_letter(s)) {
    return std::unexpected(
        invalid_argument("remote file path '" + std::string(dest) + "' names a drive root, not a file"));
  }
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return RemoteDest{std::nullopt, s};
  // Trimmed again because blanks may follow the slash: "a/ /" is cut to "a/ ", leaves an empty
  // name and is refused.
  const std::string name(trim_white_space(std::string_view(s).substr(slash + 1)));
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(invalid_argument("invalid filename in remote path '" + std::string(dest) + "'"));
  }
  const std::string before = s.substr(0, slash);
  if (before.empty()) return RemoteDest{"/", name};
  // "C:\a.txt" splits into "C:" and "a.txt". The slash is put back because a bare "C:" means the
  // drive's current folder on Windows, not its root.
  if (drive_letter(before)) return RemoteDest{before + "/", name};
  if (before == ".") return RemoteDest{std::nullopt, name};
  return RemoteDest{before, name};
}

McpResult<fs::path> create_private_mcp_tmp_subdir(const fs::path& data_dir) {
  if (data_dir.empty()) return std::unexpected(path_refusal("IO_ERROR", "MCP data directory is unavailable"));
  const fs::path tmp = data_dir / "mcp_tmp";
  std::error_code ec;
  // An existing folder is no error here. The mode of a new one depends on the umask, hence the
  // chmod that follows.
  fs::create_directories(tmp, ec);
  if (ec) return std::unexpected(path_refusal("IO_ERROR", "failed to create mcp_tmp directory: " + ec.message()));
  ::chmod(tmp.c_str(), 0700);
  const fs::path dir = tmp / uuid_simple(random_uuid_v4());
  // mkdir fails on an existing name instead of adopting it, so the folder is new, and passing 0700
  // leaves no moment with wider access.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return std::unexpected(path_refusal("IO_ERROR", "failed to create mcp_tmp session directory: " + errno_text(errno)));
  }
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace tavo::remote::mcp_core
