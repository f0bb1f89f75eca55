#pragma once
// Starting with the user's session (autostart entries), the pre-login services of the
// desktop systems and the tray's quit flag. On this platform the pre-login operations
// answer their fixed refusals; the entry formats are what desktop builds register.
// Copying the data directory into an all-users Windows folder is not built: it would put
// private keys and tokens where every account can read them.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::app::desktop {

inline constexpr std::string_view kAutostartLabel = "com.tavovm.remote.autostart";
inline constexpr std::string_view kLoginWindowLabel = "com.tavovm.remote.loginwindow";
inline constexpr std::string_view kMacosSystemHostDir = "/Library/Application Support/TaVoRemote/SystemHost";

struct MacosPreloginStatus {
  bool supported = false;
  bool service_installed = false;
  bool filevault_active = false;
  bool authrestart_supported = false;
};

struct WindowsPreloginStatus {
  bool supported = false;
  bool service_installed = false;
  bool service_running = false;
  bool sas_enabled = false;
};

std::string write_macos_prelogin_status(const MacosPreloginStatus& status);
std::string write_windows_prelogin_status(const WindowsPreloginStatus& status);

/// `path` without a leading extended-length prefix "\\?\".
std::string normalize_windows_exe_path(std::string_view path);

/// The XDG autostart entry that starts `exe` with "--autostart" (Desktop Entry quoting).
std::string format_linux_autostart_desktop(std::string_view exe);
/// The launch agent that starts `exe` with "--autostart" at login.
std::string format_macos_launch_agent_plist(std::string_view exe);
/// The agent that runs `exe` as a host at the login window.
std::string format_macos_loginwindow_agent_plist(std::string_view exe);

// Pre-login services; blocking, call on a blocking worker. Fixed answers on this platform.
MacosPreloginStatus get_macos_prelogin_status();
Result<MacosPreloginStatus> install_macos_prelogin_service(const std::filesystem::path& data_dir);
Result<MacosPreloginStatus> uninstall_macos_prelogin_service();
Result<void> trigger_macos_filevault_authrestart();
WindowsPreloginStatus get_windows_prelogin_status();
Result<WindowsPreloginStatus> install_windows_prelogin_service(const std::filesystem::path& data_dir);
Result<WindowsPreloginStatus> uninstall_windows_prelogin_service();

/// Copies "cloud_session.json" then "account.json" from `system_dir` back into the user
/// data directory named by its "source_user_data_dir.txt" (trimmed), unless that is not
/// a directory or is `system_dir` itself. Best effort and silent.
void sync_cloud_session_back_to_user_dir(const std::filesystem::path& system_dir);

// The tray's quit flag: the process-wide flag of the crash-dialog paths.
bool is_quitting();
void mark_quitting();
/// Marks quitting, then asks the shell to exit with code 0.
void request_app_quit(const std::function<void(int)>& exit_app);

}  // namespace tavo::app::desktop

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::desktop::MacosPreloginStatus> = FieldTable{
    required("supported", &app::desktop::MacosPreloginStatus::supported),
    required("service_installed", &app::desktop::MacosPreloginStatus::service_installed),
    required("filevault_active", &app::desktop::MacosPreloginStatus::filevault_active),
    required("authrestart_supported", &app::desktop::MacosPreloginStatus::authrestart_supported),
};
template <>
inline constexpr std::string_view record_name<app::desktop::MacosPreloginStatus> = "MacosPreloginStatus";

template <>
inline constexpr auto record_fields<app::desktop::WindowsPreloginStatus> = FieldTable{
    required("supported", &app::desktop::WindowsPreloginStatus::supported),
    required("service_installed", &app::desktop::WindowsPreloginStatus::service_installed),
    required("service_running", &app::desktop::WindowsPreloginStatus::service_running),
    required("sas_enabled", &app::desktop::WindowsPreloginStatus::sas_enabled),
};
template <>
inline constexpr std::string_view record_name<app::desktop::WindowsPreloginStatus> = "WindowsPreloginStatus";

}  // namespace tavo::json
