#include "app/desktop/autostart.hpp"

#include <fstream>
#include <sstream>

#include "app/base/crash_dialog_flags.hpp"
#include "app/desktop/desktop_entry.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace tavo::app::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kPlistTail = "</dict>\n</plist>\n";

template <class R>
std::string write_text(const R& r) {
  std::string out;
  json::write_record_text(out, r);
  return out;
}

}  // namespace

std::string write_macos_prelogin_status(const MacosPreloginStatus& status) { return write_text(status); }
std::string write_windows_prelogin_status(const WindowsPreloginStatus& status) { return write_text(status); }

std::string normalize_windows_exe_path(std::string_view path) {
  if (path.size() > 3 && path.starts_with("\\\\?\\")) path.remove_prefix(4);
  return std::string(path);
}

std::string format_linux_autostart_desktop(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=TaVo Remote\n"
         "Comment=TaVo Remote Background Host & Controller\n"
         "Exec=" + desktop_entry_value(desktop_exec_arg(exe) + " --autostart") + "\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string format_macos_launch_agent_plist(std::string_view exe) {
  std::string out(kPlistHead);
  out += "  <key>Label</key>\n  <string>" + std::string(kAutostartLabel) + "</string>\n";
  out += "  <key>ProgramArguments</key>\n  <array>\n";
  out += "    <string>" + xml_text(exe) + "</string>\n    <string>--autostart</string>\n  </array>\n";
  out += "  <key>RunAtLoad</key>\n  <true/>\n";
  out += "  <key>ProcessType</key>\n  <string>Interactive</string>\n";
  out += kPlistTail;
  return out;
}

std::string format_macos_loginwindow_agent_plist(std::string_view exe) {
  std::string out(kPlistHead);
  out += "  <key>Label</key>\n  <string>" + std::string(kLoginWindowLabel) + "</string>\n";
  out += "  <key>LimitLoadToSessionType</key>\n  <array>\n    <string>LoginWindow</string>\n  </array>\n";
  out += "  <key>ProgramArguments</key>\n  <array>\n";
  out += "    <string>" + xml_text(exe) + "</string>\n    <string>--autostart</string>\n";
  out += "    <string>--loginwindow-agent</string>\n  </array>\n";
  out += "  <key>EnvironmentVariables</key>\n  <dict>\n";
  out += "    <key>TAVO_REMOTE_DATA_DIR</key>\n    <string>" + std::string(kMacosSystemHostDir) + "</string>\n";
  out += "  </dict>\n";
  out += "  <key>RunAtLoad</key>\n  <true/>\n";
  out += "  <key>KeepAlive</key>\n  <true/>\n";
  out += "  <key>ProcessType</key>\n  <string>Interactive</string>\n";
  out += kPlistTail;
  return out;
}

MacosPreloginStatus get_macos_prelogin_status() { return {}; }

Result<MacosPreloginStatus> install_macos_prelogin_service(const fs::path&) {
  return fail("macOS pre-login service is only supported on macOS");
}

Result<MacosPreloginStatus> uninstall_macos_prelogin_service() {
  return fail("macOS pre-login service is only supported on macOS");
}

Result<void> trigger_macos_filevault_authrestart() { return fail("FileVault authrestart is only supported on macOS"); }

WindowsPreloginStatus get_windows_prelogin_status() { return {}; }

Result<WindowsPreloginStatus> install_windows_prelogin_service(const fs::path&) {
  return fail("Windows pre-login service is only supported on Windows");
}

Result<WindowsPreloginStatus> uninstall_windows_prelogin_service() {
  return fail("Windows pre-login service is only supported on Windows");
}

void sync_cloud_session_back_to_user_dir(const fs::path& system_dir) {
  std::ifstream in(system_dir / "source_user_data_dir.txt", std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;
  const std::string raw = text.str();
  const fs::path user_dir(std::string(trim_white_space(raw)));
  std::error_code ec;
  if (user_dir.empty() || !fs::is_directory(user_dir, ec)) return;
  if (fs::equivalent(user_dir, system_dir, ec) || user_dir.lexically_normal() == system_dir.lexically_normal()) return;
  for (const char* name : {"cloud_session.json", "account.json"}) {
    if (fs::is_regular_file(system_dir / name, ec)) {
      fs::copy_file(system_dir / name, user_dir / name, fs::copy_options::overwrite_existing, ec);
    }
  }
}

bool is_quitting() { return allow_app_exit(); }
void mark_quitting() { set_allow_app_exit(); }

void request_app_quit(const std::function<void(int)>& exit_app) {
  mark_quitting();
  if (exit_app) exit_app(0);
}

}  // namespace tavo::app::desktop
