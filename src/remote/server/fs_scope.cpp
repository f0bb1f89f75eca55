#include "remote/server/fs_scope.hpp"

#include <array>
#include <system_error>

#include "base/utf8.hpp"
#include "remote/server/path_segments.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataDirDenied =
    "FILESYSTEM_SCOPE_DENIED: access to host security data directory is forbidden";
constexpr std::string_view kSandboxPrefixDenied =
    "FILESYSTEM_SCOPE_DENIED: virtual/env prefix outside sandbox_shared is forbidden";

bool has_metadata_nofollow(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

bool path_starts_with(const fs::path& p, const fs::path& prefix) {
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// The components of `p` after those of `prefix` (which must be a component prefix of it).
fs::path remainder_after(const fs::path& p, const fs::path& prefix) {
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end() && a != p.end(); ++b) ++a;
  fs::path out;
  for (; a != p.end(); ++a) out /= *a;
  return out;
}

constexpr std::array<std::string_view, 20> kSandboxSystemNames = {
    "Users", "home",  "root",    "tmp", "private", "var",  "opt",  "etc",    "Volumes", "usr",
    "srv",   "mnt",   "media",   "run", "proc",    "sys",  "dev",  "System", "Library", "data"};

bool is_sandbox_system_name(std::string_view s) {
  for (auto n : kSandboxSystemNames)
    if (n == s) return true;
  return false;
}

// The "sandbox_shared" mapping: everything below the shared root.
Result<ResolvedHostPath> map_sandbox(const HostFsContext& ctx, std::string_view p) {
  if (is_temp_virtual_or_env_prefix(p)) return fail(std::string(kSandboxPrefixDenied));
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\") || p.starts_with('$') ||
      p.starts_with('%'))
    return fail(std::string(kSandboxPrefixDenied));

  std::string rel(p);
  bool changed = false;
  const std::string_view after_slash = p.starts_with('/') ? p.substr(1) : p;
  if (after_slash.starts_with('@')) {
    std::size_t end = 1;
    while (end < after_slash.size() && !is_path_separator(after_slash[end])) ++end;
    const std::string name = ascii_lower(after_slash.substr(1, end - 1));
    const std::string_view rest = skip_separators(after_slash.substr(end));
    std::string folder;
    if (name == "docs" || name == "documents") {
      folder = "Documents";
    } else if (name == "download" || name == "downloads") {
      folder = "Download";
    } else {
      return fail("FILESYSTEM_SCOPE_DENIED: virtual prefix is outside sandbox_shared");
    }
    rel = rest.empty() ? folder : folder + "/" + std::string(rest);
    changed = true;
  } else {
    std::string root_text = host_path_text(ctx.shared_root);
    while (!root_text.empty() && is_path_separator(root_text.back())) root_text.pop_back();
    auto strip = [&](std::string_view prefix) {
      if (prefix.empty() || !p.starts_with(prefix)) return false;
      const std::string_view rest = p.substr(prefix.size());
      if (!rest.empty() && !is_path_separator(rest[0])) return false;
      rel = std::string(rest);
      changed = true;
      return true;
    };
    if (!strip(root_text) && ctx.platform == "android") {
      if (!strip("/storage/emulated/0")) strip("/sdcard");
    }
  }
  TRY(auto segs, split_validated_segments(rel));
  if (!changed && p.starts_with('/') && !segs.empty() && is_sandbox_system_name(segs[0])) {
    std::error_code ec;
    if (!fs::exists(ctx.shared_root / segs[0], ec))
      return fail("FILESYSTEM_SCOPE_DENIED: system path outside sandbox_shared is forbidden");
  }
  fs::path host = ctx.shared_root;
  for (const auto& s : segs) host /= s;
  return display_under(std::move(host), segs);
}

Result<ScopedHostPath> final_check(const HostFsContext& ctx, ResolvedHostPath resolved,
                                   const std::vector<fs::path>& roots,
                                   const std::optional<fs::path>& exempt, bool for_delete) {
  const fs::path& host = resolved.host_path;
  std::optional<VerifiedPlace> place;
  if (for_delete) {
    std::error_code ec;
    const auto st = fs::symlink_status(host, ec);
    if (!ec && fs::is_symlink(st)) {
      if (host_path_touches_data_dir(host, ctx.data_dir, exempt, false))
        return fail(std::string(kDataDirDenied));
      const fs::path parent = host.has_parent_path() ? host.parent_path() : host;
      TRY(auto at_parent, verify_canonical_ancestor_within_roots(parent, roots, ctx.data_dir, exempt));
      at_parent.rebuilt /= host.filename();
      place = std::move(at_parent);
    }
  }
  if (!place) {
    TRY(auto at, verify_canonical_ancestor_within_roots(host, roots, ctx.data_dir, exempt));
    place = std::move(at);
  }
  ScopedHostPath out;
  out.below = remainder_after(place->rebuilt, place->anchor);
  out.anchor = std::move(place->anchor);
  out.resolved = std::move(resolved);
  out.data_dir = ctx.data_dir;
  out.exempt_root = exempt;
  return out;
}

}  // namespace

std::optional<fs::path> HostFsContext::exempt_root() const {
  const fs::path shared_files = staging_dir / "shared_files";
  if (shared_files == shared_root) return shared_files;
  return std::nullopt;
}

HostPathEnv HostFsContext::path_env() const {
  return build_live_host_path_env(platform, shared_root, env, temp_dir);
}

DeleteGuardInputs HostFsContext::delete_guard() const {
  return DeleteGuardInputs{shared_root, exempt_root(), path_env(), data_dir, temp_dir};
}

Result<VerifiedPlace> verify_canonical_ancestor_within_roots(const fs::path& target,
                                                             const std::vector<fs::path>& roots,
                                                             const fs::path& data_dir,
                                                             const std::optional<fs::path>& exempt) {
  fs::path ancestor = target;
  while (!has_metadata_nofollow(ancestor)) {
    if (ancestor.empty() || ancestor.relative_path().empty())
      return fail("FILESYSTEM_SCOPE_DENIED: no existing ancestor directory found");
    ancestor = ancestor.parent_path();
  }
  std::error_code ec;
  const fs::path canonical_ancestor = fs::canonical(ancestor, ec);
  if (ec)
    return fail("FILESYSTEM_SCOPE_DENIED: canonicalization of ancestor failed: " + ec.message());
  const fs::path rest = remainder_after(target, ancestor);
  const fs::path rebuilt = rest.empty() ? canonical_ancestor : canonical_ancestor / rest;

  fs::path anchor = "/";
  if (!roots.empty()) {
    std::vector<fs::path> canonical_roots;
    for (const auto& r : roots) {
      std::error_code rec;
      auto c = fs::canonical(r, rec);
      if (!rec) canonical_roots.push_back(std::move(c));
    }
    if (canonical_roots.empty())
      return fail("FILESYSTEM_SCOPE_DENIED: allowed filesystem_scope roots cannot be canonicalized");
    bool inside = false;
    for (const auto& r : canonical_roots) {
      if (path_starts_with(canonical_ancestor, r) && path_starts_with(rebuilt, r)) {
        anchor = r;
        inside = true;
        break;
      }
    }
    if (!inside)
      return fail("FILESYSTEM_SCOPE_DENIED: canonical ancestor escapes allowed filesystem_scope");
  }
  for (const fs::path* p : {&target, &canonical_ancestor, &rebuilt})
    if (host_path_touches_data_dir(*p, data_dir, exempt, false))
      return fail(std::string(kDataDirDenied));
  return VerifiedPlace{std::move(anchor), rebuilt};
}

Result<ScopedHostPath> resolve_agent_file_path(const HostFsContext& ctx,
                                               std::optional<std::string_view> path,
                                               bool for_delete) {
  const std::string scope = normalize_host_filesystem_scope(ctx.scope);
  const auto exempt = ctx.exempt_root();
  const HostPathEnv env = ctx.path_env();
  const std::string_view raw = path.value_or(std::string_view{});
  if (raw.find('\0') != std::string_view::npos) return fail("INVALID_PATH: NUL byte in path is forbidden");
  const std::string_view p = drop_extended_prefix(trim_white_space(raw));
  if ((p == "@drives" || p == "/@drives") && scope != kScopeFullFilesystem)
    return fail("FILESYSTEM_SCOPE_DENIED: @drives requires full_filesystem scope");

  if (scope == kScopeUserHome) {
    if (is_temp_virtual_or_env_prefix(p))
      return fail("FILESYSTEM_SCOPE_DENIED: @temp is outside user_home scope");
    TRY(auto resolved, resolve_host_file_path_with_env(env, ctx.shared_root, path));
    std::vector<fs::path> roots;
    for (const std::string* folder : {&env.known.home, &env.known.desktop, &env.known.downloads})
      if (!trim_white_space(*folder).empty()) roots.emplace_back(*folder);
    if (env.known.documents && !trim_white_space(*env.known.documents).empty())
      roots.emplace_back(*env.known.documents);
    const bool fold = ctx.platform == "macos" || ctx.platform == "windows";
    const std::string key = normalize_host_path_key_and_depth(resolved.host_path, fold).key;
    bool allowed = false;
    for (const auto& r : roots)
      if (key_within(key, normalize_host_path_key_and_depth(r, fold).key)) allowed = true;
    if (!allowed) return fail("FILESYSTEM_SCOPE_DENIED: path is outside user_home allowed directories");
    return final_check(ctx, std::move(resolved), roots, exempt, for_delete);
  }
  if (scope == kScopeSandboxShared) {
    TRY(auto resolved, map_sandbox(ctx, p));
    return final_check(ctx, std::move(resolved), {ctx.shared_root}, exempt, for_delete);
  }
  TRY(auto resolved, resolve_host_file_path_with_env(env, ctx.shared_root, path));
  return final_check(ctx, std::move(resolved), {}, std::nullopt, for_delete);
}

}  // namespace tavo::remote::server
