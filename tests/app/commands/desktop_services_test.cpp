// The desktop builds' OS facilities as this platform answers them: the status records with
// their keys in order, and the refusals of every action, which install or touch nothing.
#include "app/commands/desktop_services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/commands/async_command_fixture.hpp"
#include "app/commands/live_shell.hpp"

namespace tavo::app::commands::desktop_services_test {
namespace {

constexpr const char* kPermissions =
    R"({"supported":false,"platform":"ios","screen_capture_granted":false,"input_control_granted":false,)"
    R"("is_elevated":false,"firewall_ready":false})";
constexpr const char* kMacos =
    R"({"supported":false,"service_installed":false,"filevault_active":false,"authrestart_supported":false})";
constexpr const char* kWindows =
    R"({"supported":false,"service_installed":false,"service_running":false,"sas_enabled":false})";
constexpr const char* kMacosOnly = "macOS pre-login service is only supported on macOS";
constexpr const char* kWindowsOnly = "Windows pre-login service is only supported on Windows";
constexpr const char* kFileVaultOnly = "FileVault authrestart is only supported on macOS";

using DesktopServices = test::AsyncCommandFixture;

TEST_F(DesktopServices, StatusRecordsAndRefusals) {
  const auto data_before = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(state_->data_dir)) ++n;
    return n;
  };
  const std::size_t files = data_before();
  struct Case {
    const char* name;
    const char* payload;
    std::string answer;
  };
  const Case kCases[] = {
      {"get_desktop_permissions", "{}", kPermissions},
      {"request_desktop_permission", R"({"kind":"screen_capture"})", kPermissions},
      {"request_desktop_permission", R"({"kind":""})", kPermissions},
      {"get_macos_prelogin_status", "{}", kMacos},
      {"install_macos_prelogin_service", "{}", std::string("ERR ") + kMacosOnly},
      {"uninstall_macos_prelogin_service", "{}", std::string("ERR ") + kMacosOnly},
      {"trigger_macos_filevault_authrestart", "{}", std::string("ERR ") + kFileVaultOnly},
      {"get_windows_prelogin_status", "{}", kWindows},
      {"install_windows_prelogin_service", "{}", std::string("ERR ") + kWindowsOnly},
      {"uninstall_windows_prelogin_service", "{}", std::string("ERR ") + kWindowsOnly},
      {"request_desktop_permission", "{}",
       "ERR invalid args `kind` for command `request_desktop_permission`: command request_desktop_permission "
       "missing required key kind"},
      {"request_desktop_permission", R"({"kind":1})",
       "ERR invalid args `kind` for command `request_desktop_permission`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    EXPECT_EQ(call(c.name, c.payload), c.answer);
  }
  EXPECT_EQ(data_before(), files) << "nothing is installed or written";
}

TEST_F(DesktopServices, EveryDesktopCommandThroughTheWebShell) {
  test::LiveShell shell(rt_->executor(), dispatcher_);
  const test::ShellStep kSteps[] = {
      {"get_desktop_permissions", "{}", 200, kPermissions},
      {"request_desktop_permission", R"({"kind":"input"})", 200, kPermissions},
      {"get_macos_prelogin_status", "{}", 200, kMacos},
      {"install_macos_prelogin_service", "{}", 400, kMacosOnly},
      {"uninstall_macos_prelogin_service", "{}", 400, kMacosOnly},
      {"trigger_macos_filevault_authrestart", "{}", 400, kFileVaultOnly},
      {"get_windows_prelogin_status", "{}", 200, kWindows},
      {"install_windows_prelogin_service", "{}", 400, kWindowsOnly},
      {"uninstall_windows_prelogin_service", "{}", 400, kWindowsOnly},
  };
  shell.expect_answers(kSteps);
}

}  // namespace
}  // namespace tavo::app::commands::desktop_services_test
