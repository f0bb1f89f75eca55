#include "remote/server/path_mapping.hpp"

#include <array>
#include <system_error>

#include "base/utf8.hpp"
#include "remote/server/path_segments.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNulPath = "INVALID_PATH: NUL byte in path is forbidden";

std::string documents_or_default(const HostPathEnv& env) {
  return env.known.documents ? *env.known.documents : env.known.home + "/Documents";
}

std::string join(const PathSegments& segs, std::size_t from, std::size_t to, char sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += segs[i];
  }
  return out;
}

fs::path append_all(fs::path base, const PathSegments& segs, std::size_t from = 0) {
  for (std::size_t i = from; i < segs.size(); ++i) base /= segs[i];
  return base;
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first segment of `text` and what follows it after its separators.
std::pair<std::string_view, std::string_view> first_segment(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !is_path_separator(text[end])) ++end;
  return {text.substr(0, end), skip_separators(text.substr(end))};
}

// The user folder that a "Desktop" / "Downloads" / "Documents" segment names.
std::optional<std::string> named_user_folder(std::string_view segment, const HostPathEnv& env,
                                             bool ignore_case) {
  auto is = [&](std::string_view name) {
    return ignore_case ? ascii_iequals(segment, name) : segment == name;
  };
  if (is("Desktop")) return env.known.desktop;
  if (is("Downloads")) return env.known.downloads;
  if (is("Documents")) return documents_or_default(env);
  return std::nullopt;
}

// The parent display path shared by the absolute forms: all but the last segment.
std::string absolute_parent(const PathSegments& segs) {
  if (segs.size() <= 1) return "/";
  return "/" + join(segs, 0, segs.size() - 1, '/');
}

Result<ResolvedHostPath> map_root(const HostPathEnv& env, const fs::path& root, std::string_view p) {
  if (auto ex = expand_virtual_or_env_prefix(p, env)) {
    TRY(auto segs, split_validated_segments(ex->rest));
    return display_under(append_all(fs::path(ex->base), segs), segs);
  }
  if (p.size() >= 19 && p.starts_with("/storage/emulated/0")) {
    p.remove_prefix(19);
  } else if (p.size() >= 7 && p.starts_with("/sdcard")) {
    p.remove_prefix(7);
  }
  TRY(auto segs, split_validated_segments(p));
  return display_under(append_all(root, segs), segs);
}

constexpr std::array<std::string_view, 16> kUnixSystemNames = {
    "Users", "home", "root", "tmp",   "private", "var", "opt",  "etc",
    "Volumes", "usr", "srv", "mnt", "media", "run", "nix", "snap"};

bool is_unix_system_name(std::string_view s) {
  for (auto n : kUnixSystemNames)
    if (n == s) return true;
  return false;
}

Result<ResolvedHostPath> map_unix(const HostPathEnv& env, const fs::path& root, std::string_view p) {
  TRY(auto home_segs, split_validated_segments(env.known.home));
  const fs::path home_base = home_segs.empty() ? root : fs::path("/" + join(home_segs, 0, home_segs.size(), '/'));
  auto under_home = [&](const PathSegments& rel) {
    return display_under(append_all(home_base, rel), rel);
  };
  auto absolute = [&](const PathSegments& all) {
    const std::string a = "/" + join(all, 0, all.size(), '/');
    ResolvedHostPath out = display_under(fs::path(a), all);
    out.current_path = a;
    return out;
  };
  if (auto ex = expand_virtual_or_env_prefix(p, env)) {
    TRY(auto all, split_validated_segments(ex->base));
    TRY(auto rest, split_validated_segments(ex->rest));
    all.insert(all.end(), rest.begin(), rest.end());
    const std::string a = "/" + join(all, 0, all.size(), '/');
    if (fs::path(a) == home_base) return ResolvedHostPath{fs::path(a), "/", std::nullopt};
    if (!home_segs.empty() && all.size() > home_segs.size() &&
        std::equal(home_segs.begin(), home_segs.end(), all.begin())) {
      PathSegments below(all.begin() + static_cast<std::ptrdiff_t>(home_segs.size()), all.end());
      ResolvedHostPath out = display_under(fs::path(a), below);
      return out;
    }
    return ResolvedHostPath{fs::path(a), a, absolute_parent(all)};
  }
  TRY(auto segs, split_validated_segments(p));
  if (segs.empty()) return ResolvedHostPath{home_base, "/", std::nullopt};
  if (!home_segs.empty() && segs.size() >= home_segs.size() &&
      std::equal(home_segs.begin(), home_segs.end(), segs.begin())) {
    if (segs.size() == home_segs.size()) return ResolvedHostPath{home_base, "/", std::nullopt};
    return under_home(PathSegments(segs.begin() + static_cast<std::ptrdiff_t>(home_segs.size()), segs.end()));
  }
  if (p.starts_with('/')) {
    if (is_unix_system_name(segs[0])) return absolute(segs);
    const bool in_home = exists_following(home_base / segs[0]);
    const bool at_root = exists_following(fs::path("/") / segs[0]);
    if (!in_home && at_root) return absolute(segs);
  }
  return under_home(segs);
}

Result<ResolvedHostPath> map_windows(const HostPathEnv& env, std::string_view p) {
  PathSegments segs;
  auto drive_segments = [](std::string_view base) {
    return split_win_drive_or_validated_segments(drop_extended_prefix(base));
  };
  if (auto ex = expand_virtual_or_env_prefix(p, env)) {
    TRY(auto base, drive_segments(ex->base));
    TRY(auto rest, split_validated_segments(ex->rest));
    segs = std::move(base);
    segs.insert(segs.end(), rest.begin(), rest.end());
  } else {
    TRY(auto req, split_win_drive_or_validated_segments(p));
    if (req.empty()) {
      TRY(auto home, drive_segments(env.known.home));
      segs = std::move(home);
    } else if (is_drive_segment(req[0])) {
      segs = std::move(req);
    } else {
      const std::string first = ascii_lower(req[0]);
      std::string base = env.known.home;
      std::size_t keep_from = 0;
      if (first == "downloads") {
        base = env.known.downloads, keep_from = 1;
      } else if (first == "documents") {
        base = env.known.documents.value_or(env.known.home), keep_from = 1;
      } else if (first == "desktop") {
        base = env.known.desktop, keep_from = 1;
      }
      TRY(auto b, drive_segments(base));
      segs = std::move(b);
      segs.insert(segs.end(), req.begin() + static_cast<std::ptrdiff_t>(keep_from), req.end());
    }
  }
  if (segs.empty() || !is_drive_segment(segs[0])) segs.insert(segs.begin(), "C:");
  std::string d = segs[0];
  if (d[0] >= 'a' && d[0] <= 'z') d[0] = static_cast<char>(d[0] - 32);
  const std::size_t n = segs.size();
  ResolvedHostPath out;
  out.host_path = n == 1 ? d + "\\" : d + "\\" + join(segs, 1, n, '\\');
  out.current_path = n == 1 ? "/" + d : "/" + d + "/" + join(segs, 1, n, '/');
  if (n == 1) {
    out.parent_path = "/@drives";
  } else if (n == 2) {
    out.parent_path = "/" + d;
  } else {
    out.parent_path = "/" + d + "/" + join(segs, 1, n - 1, '/');
  }
  return out;
}

}  // namespace

ResolvedHostPath display_under(fs::path host_path, const PathSegments& segs) {
  ResolvedHostPath out{std::move(host_path), "/", std::nullopt};
  if (segs.empty()) return out;
  out.current_path = "/" + join(segs, 0, segs.size(), '/');
  out.parent_path = absolute_parent(segs);
  return out;
}

std::optional<PathExpansion> expand_virtual_or_env_prefix(std::string_view p, const HostPathEnv& env) {
  const auto& k = env.known;
  if (auto v = parse_virtual_prefix(p)) {
    const std::string name = ascii_lower(v->name);
    std::optional<std::string> base;
    if (name == "desktop") base = k.desktop;
    else if (name == "download" || name == "downloads") base = k.downloads;
    else if (name == "documents" || name == "docs") base = documents_or_default(env);
    else if (name == "tmp" || name == "temp") base = k.temp;
    else if (name == "home") base = k.home;
    if (!base) return std::nullopt;
    return PathExpansion{*base, std::string(v->rest)};
  }
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    const std::string_view after = skip_separators(p.substr(1));
    if (after.empty()) return PathExpansion{k.home, ""};
    const auto [seg, rest] = first_segment(after);
    if (auto folder = named_user_folder(seg, env, env.os == "windows"))
      return PathExpansion{*folder, std::string(rest)};
    return PathExpansion{k.home, std::string(after)};
  }
  auto appdata = [&] { return env.appdata ? *env.appdata : k.home + "\\AppData\\Roaming"; };
  auto local_appdata = [&] { return env.local_appdata ? *env.local_appdata : k.home + "\\AppData\\Local"; };
  if (p.starts_with('$')) {
    auto d = parse_dollar_prefix(p);
    if (!d) return std::nullopt;
    std::string name(d->name);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (name == "TMP" || name == "TEMP" || name == "TMPDIR") return PathExpansion{k.temp, std::string(d->rest)};
    if (name == "HOME" || name == "USERPROFILE") return PathExpansion{k.home, std::string(d->rest)};
    if (name == "APPDATA") return PathExpansion{appdata(), std::string(d->rest)};
    if (name == "LOCALAPPDATA") return PathExpansion{local_appdata(), std::string(d->rest)};
    return std::nullopt;
  }
  if (p.starts_with('%')) {
    auto pc = parse_percent_prefix(p);
    if (!pc) return std::nullopt;
    const std::string name = ascii_lower(pc->name);
    if (name == "tmp" || name == "temp") return PathExpansion{k.temp, std::string(pc->rest)};
    if (name == "appdata") return PathExpansion{appdata(), std::string(pc->rest)};
    if (name == "localappdata") return PathExpansion{local_appdata(), std::string(pc->rest)};
    if (name == "home" || name == "userprofile") {
      if (env.os == "windows" && !pc->rest.empty()) {
        const auto [seg, rest] = first_segment(pc->rest);
        if (auto folder = named_user_folder(seg, env, true)) return PathExpansion{*folder, std::string(rest)};
      }
      return PathExpansion{k.home, std::string(pc->rest)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<ResolvedHostPath> resolve_host_file_path_with_env(const HostPathEnv& env, const fs::path& root,
                                                         std::optional<std::string_view> path) {
  const std::string_view raw = path.value_or(std::string_view{});
  if (raw.find('\0') != std::string_view::npos) return fail(std::string(kNulPath));
  const std::string_view p = drop_extended_prefix(trim_white_space(raw));
  if (env.os == "macos" || env.os == "linux") return map_unix(env, root, p);
  if (env.os == "windows") return map_windows(env, p);
  return map_root(env, root, p);
}

}  // namespace tavo::remote::server
