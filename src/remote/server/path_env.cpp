#include "remote/server/path_env.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/utf8.hpp"

namespace tavo::remote::server {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The user-directories file is a few lines; a bound keeps a hostile one harmless.
  constexpr std::size_t kMax = 64 * 1024;
  std::string text(kMax, '\0');
  in.read(text.data(), static_cast<std::streamsize>(kMax));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// A variable that is set, valid UTF-8 and not blank.
std::optional<std::string> usable_var(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || !is_valid_utf8(*v) || trim_white_space(*v).empty()) return std::nullopt;
  return v;
}

std::string lookup_folder(const EnvLookup& env, const char* var, std::string_view folder,
                          const std::string& home, const std::optional<std::string>& dirs_file) {
  if (auto v = usable_var(env, var)) return std::string(trim_white_space(*v));
  if (dirs_file) {
    const std::string_view v_name = var;
    std::string_view rest = *dirs_file;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = trim_white_space(line);
      if (line.empty() || line.starts_with('#') || !line.starts_with(v_name)) continue;
      std::string_view after = trim_white_space(line.substr(v_name.size()));
      if (!after.starts_with('=')) continue;
      std::string_view value = trim_white_space(after.substr(1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      if (value.empty()) continue;
      if (value.starts_with("$HOME")) return home + std::string(value.substr(5));
      return std::string(value);
    }
  }
  return home + "/" + std::string(folder);
}

std::string temp_text(const std::filesystem::path& temp_dir) {
  return to_utf8_lossy(temp_dir.native());
}

std::filesystem::path process_temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

proto::records::KnownUserPaths detect_known_user_paths(const EnvLookup& env,
                                                       const std::filesystem::path& temp_dir) {
  proto::records::KnownUserPaths out;
  auto raw_home = env("HOME");
  if (!raw_home) raw_home = env("USERPROFILE");
  std::string home = raw_home ? to_utf8_lossy(*raw_home) : std::string();
  while (home.ends_with('/')) home.pop_back();
  if (home.empty()) home = temp_text(temp_dir);
  const auto dirs_file = read_small_file(home + "/.config/user-dirs.dirs");
  out.desktop = lookup_folder(env, "XDG_DESKTOP_DIR", "Desktop", home, dirs_file);
  out.downloads = lookup_folder(env, "XDG_DOWNLOAD_DIR", "Downloads", home, dirs_file);
  out.documents = lookup_folder(env, "XDG_DOCUMENTS_DIR", "Documents", home, dirs_file);
  out.temp = temp_text(temp_dir);
  out.home = std::move(home);
  return out;
}

proto::records::KnownUserPaths detect_known_user_paths() {
  return detect_known_user_paths(process_env(), process_temp_dir());
}

HostPathEnv build_live_host_path_env(std::string_view os, const std::filesystem::path& fallback_home,
                                     const EnvLookup& env, const std::filesystem::path& temp_dir) {
  HostPathEnv out;
  out.os = std::string(os);
  out.known = detect_known_user_paths(env, temp_dir);
  if (out.known.home.empty()) out.known.home = to_utf8_lossy(fallback_home.native());
  const bool windows = os == "windows";
  out.appdata = usable_var(env, "APPDATA");
  if (!out.appdata && windows) out.appdata = out.known.home + "\\AppData\\Roaming";
  out.local_appdata = usable_var(env, "LOCALAPPDATA");
  if (!out.local_appdata && windows) out.local_appdata = out.known.home + "\\AppData\\Local";
  return out;
}

HostPathEnv build_live_host_path_env(std::string_view os, const std::filesystem::path& fallback_home) {
  return build_live_host_path_env(os, fallback_home, process_env(), process_temp_dir());
}

std::optional<std::string> validate_host_permissions(std::string_view os, bool screen_capture_granted,
                                                     bool input_control_granted) {
  struct Items {
    std::string_view os;
    std::string_view screen;
    std::string_view input;  // empty: not checked
  };
  static constexpr Items kItems[] = {
      {"ios", "ReplayKit 屏幕共享权限", ""},
      {"android", "录屏权限", "无障碍触控"},
      {"macos", "屏幕录制权限", "辅助功能控键"},
      {"linux", "屏幕采集权限（X11 libX11 或 Wayland grim）",
       "键鼠控制权限（执行 sudo usermod -aG input $USER 重新登录授权 /dev/uinput，或安装 libxtst6 / ydotool）"},
  };
  for (const auto& it : kItems) {
    if (it.os != os) continue;
    std::vector<std::string_view> missing;
    if (!screen_capture_granted) missing.push_back(it.screen);
    if (!input_control_granted && !it.input.empty()) missing.push_back(it.input);
    if (missing.empty()) return std::nullopt;
    std::string msg = "开启本机被控前请先完成授权：";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) msg += "、";
      msg += missing[i];
    }
    return msg;
  }
  return std::nullopt;
}

std::string normalize_host_filesystem_scope(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t == kScopeFullFilesystem || t == kScopeUserHome) return std::string(t);
  return std::string(kScopeSandboxShared);
}

}  // namespace tavo::remote::server
