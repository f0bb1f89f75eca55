// Controller paths through the host's prefix expansion, segment rules and platform
// mappings. Input: a platform selector byte, then the home folder and the path separated
// by a NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "remote/server/path_mapping.hpp"
#include "remote/server/path_segments.hpp"

using namespace tavo::remote::server;

namespace {

bool has_dot_dot(const std::filesystem::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

bool starts_with_path(const std::filesystem::path& p, const std::filesystem::path& prefix) {
  auto a = p.begin();
  for (const auto& b : prefix) {
    if (a == p.end() || *a != b) return false;
    ++a;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kOs[] = {"ios", "android", "linux", "macos", "windows"};
  const std::string_view os = kOs[data[0] % 5];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = text.find('\0');
  const std::string_view home = nul == std::string_view::npos ? "/home/u" : text.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? text : text.substr(nul + 1);

  HostPathEnv env;
  env.os = std::string(os);
  env.known.home = std::string(home);
  env.known.desktop = env.known.home + "/Desktop";
  env.known.downloads = env.known.home + "/Downloads";
  env.known.temp = "/tmp/t";
  const std::filesystem::path root = "/srv/shared";

  // The temporary-folder test and the expansion agree (on the path as the mapping sees
  // it: trimmed, without an extended-length prefix).
  const std::string_view normalised = drop_extended_prefix(tavo::trim_white_space(path));
  const auto expansion = expand_virtual_or_env_prefix(normalised, env);
  if (is_temp_virtual_or_env_prefix(normalised) && (!expansion || expansion->base != env.known.temp))
    __builtin_trap();

  if (auto segs = split_validated_segments(path)) {
    for (const auto& s : *segs)
      if (s.empty() || s == "." || s == ".." || s.find_first_of(":/\\") != std::string::npos ||
          s.find('\0') != std::string::npos)
        __builtin_trap();
    std::string joined;
    for (const auto& s : *segs) joined += "/" + s;
    if (normalize_host_path_key_and_depth(std::string_view(joined), false).depth != segs->size())
      __builtin_trap();
  }

  auto resolved = resolve_host_file_path_with_env(env, root, path);
  if (!resolved) return 0;
  const auto& r = *resolved;
  if (!r.current_path.starts_with('/')) __builtin_trap();
  if (r.parent_path && !r.parent_path->starts_with('/')) __builtin_trap();
  if ((r.current_path == "/") != (!r.parent_path.has_value()) && os != "windows" && os != "linux" &&
      os != "macos")
    __builtin_trap();
  if (r.host_path.native().find('\0') != std::string::npos) __builtin_trap();
  // Whatever the text, no traversal survives into the host path, and the phone mapping
  // stays below its root unless a known prefix named another folder.
  if (has_dot_dot(r.host_path) && !has_dot_dot(std::filesystem::path(std::string(home)))) __builtin_trap();
  if ((os == "ios" || os == "android") && !expansion && !starts_with_path(r.host_path, root))
    __builtin_trap();
  return 0;
}
