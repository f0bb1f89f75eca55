#include "remote/server/path_protect.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "remote/server/path_segments.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_of(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::string key_of(const fs::path& p, bool lower = false) {
  return normalize_host_path_key_and_depth(p, lower).key;
}

bool within_any(std::string_view k, const std::vector<std::string>& roots) {
  for (const auto& r : roots)
    if (key_within(k, r)) return true;
  return false;
}

// The path and, when it has one, its canonical form, as keys.
std::vector<std::string> keys_with_canonical(const fs::path& p) {
  std::vector<std::string> out{key_of(p)};
  if (auto c = canonical_of(p)) out.push_back(key_of(*c));
  return out;
}

std::size_t normal_components(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    ++n;
  }
  return n;
}

}  // namespace

std::string os_error_text(int err) { return std::system_category().message(err); }

std::optional<fs::path> host_canonical_non_following(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  const bool is_link = !ec && fs::is_symlink(st);
  if (!is_link)
    if (auto c = canonical_of(path)) return c;
  if (!path.has_parent_path() || !path.has_filename()) return std::nullopt;
  const fs::path parent = path.parent_path();
  if (parent == path) return std::nullopt;
  auto cp = canonical_of(parent);
  if (!cp) return std::nullopt;
  return *cp / path.filename();
}

bool host_path_touches_data_dir(const fs::path& path, const fs::path& data_dir,
                                const std::optional<fs::path>& exempt_root, bool include_ancestors) {
  std::vector<std::string> path_keys{key_of(path)};
  if (auto c = host_canonical_non_following(path)) path_keys.push_back(key_of(*c));
  const auto data_keys = keys_with_canonical(data_dir);
  std::vector<std::string> exempt_keys;
  if (exempt_root) exempt_keys = keys_with_canonical(*exempt_root);

  for (const auto& k : path_keys) {
    if (within_any(k, exempt_keys)) continue;
    if (within_any(k, data_keys)) return true;
    if (include_ancestors)
      for (const auto& d : data_keys)
        if (key_within(d, k)) return true;
  }
  if (auto full = canonical_of(path)) {
    const std::string k = key_of(*full);
    if (within_any(k, exempt_keys)) return false;
    if (within_any(k, data_keys)) return true;
  }
  return false;
}

bool is_protected_system_key(std::string_view key) {
  static constexpr std::array<std::string_view, 12> kFixed = {
      "/",          "/var",        "/etc",        "/tmp",        "/home",        "/root",
      "/users",     "/system",     "/volumes",    "/private/var", "/private/etc", "/private/tmp"};
  for (auto k : kFixed)
    if (key == k) return true;
  if (key.size() < 2 || key[1] != ':') return false;
  const char l = key[0];
  if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return false;
  static constexpr std::array<std::string_view, 6> kDriveRest = {
      "", "/users", "/windows", "/programdata", "/program files", "/program files (x86)"};
  const std::string_view rest = key.substr(2);
  for (auto r : kDriveRest)
    if (rest == r) return true;
  return false;
}

Result<void> ensure_safe_delete_target(const ResolvedHostPath& target, const DeleteGuardInputs& in) {
  if (target.current_path == "/") return fail("DELETE_PROTECTED_PATH: cannot delete root directory");
  const fs::path& p = target.host_path;
  if (p.empty() || p.relative_path().empty())
    return fail("DELETE_PROTECTED_PATH: refusing to delete filesystem root");
  const PathKey k0 = normalize_host_path_key_and_depth(p, false);
  const std::string k1 = normalize_host_path_key_and_depth(p, true).key;
  const std::string p_text = host_path_text(p);
  if (k0.depth < 2 || (normal_components(p) < 2 && k1.find(':') == std::string::npos))
    return fail("DELETE_PROTECTED_PATH: refusing to delete top-level root path '" + p_text + "'");
  if (is_protected_system_key(k1))
    return fail("DELETE_PROTECTED_PATH: refusing to delete protected system root '" + p_text + "'");

  std::vector<std::string> targets{k0.key};
  if (auto c = host_canonical_non_following(p)) {
    const PathKey ck = normalize_host_path_key_and_depth(*c, false);
    if (ck.depth < 2 || is_protected_system_key(normalize_host_path_key_and_depth(*c, true).key))
      return fail("DELETE_PROTECTED_PATH: canonical target '" + host_path_text(*c) +
                  "' is a protected system root");
    targets.push_back(ck.key);
  }

  std::vector<fs::path> roots = {in.env.known.home, in.env.known.desktop, in.env.known.downloads,
                                 in.env.known.temp, in.process_temp_dir, in.shared_root};
  if (in.env.known.documents) roots.emplace_back(*in.env.known.documents);
  if (in.exempt_root) roots.push_back(*in.exempt_root);
  auto is_target = [&](const std::string& k) {
    for (const auto& t : targets)
      if (t == k) return true;
    return false;
  };
  for (const auto& r : roots) {
    if (r.empty()) continue;
    if (is_target(key_of(r)))
      return fail("DELETE_PROTECTED_PATH: refusing to delete protected user/app root '" + p_text + "'");
    if (auto c = canonical_of(r); c && is_target(key_of(*c)))
      return fail("DELETE_PROTECTED_PATH: refusing to delete protected root '" + p_text + "'");
  }
  if (host_path_touches_data_dir(p, in.data_dir, in.exempt_root, true))
    return fail("DELETE_PROTECTED_PATH: refusing to delete host_data_dir or its ancestors/contents");
  return {};
}

}  // namespace tavo::remote::server
