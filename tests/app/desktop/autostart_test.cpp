#include "app/desktop/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop/desktop_peers.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::desktop {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Executable paths a user's install may have.
const std::string_view kAwkwardPaths[] = {
    "/opt/TaVo Remote/tavo-remote",  "/home/a\"b/tavo",       "/home/$USER/`id`/tavo",
    "/srv/100%/tavo %f",             "/srv/back\\slash/tavo", "/srv/new\nline/tavo",
    "/srv/semi;colon&amp/<x>|~#'(y)", "/srv/\xC3\xA9t\xC3\xA9/tavo",
};

TEST(Autostart, LinuxEntryPassesTheValidatorForAwkwardPaths) {
  TempDir dir("tavo-autostart");
  int n = 0;
  for (std::string_view exe : kAwkwardPaths) {
    SCOPED_TRACE(exe);
    const fs::path file = dir.path() / ("e" + std::to_string(n++) + ".desktop");
    test::put_file(file, format_linux_autostart_desktop(exe));
    EXPECT_EQ(test::desktop_file_complaints(file), "");
  }
  EXPECT_EQ(format_linux_autostart_desktop("/usr/bin/tavo-remote"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=TaVo Remote\n"
            "Comment=TaVo Remote Background Host & Controller\nExec=\"/usr/bin/tavo-remote\" --autostart\n"
            "Terminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n");
  // A quote inside the path is a backslash and a quote once the value is unescaped.
  EXPECT_NE(format_linux_autostart_desktop("/a\"b").find(R"(Exec="/a\\"b" --autostart)"), std::string::npos);
  EXPECT_NE(format_linux_autostart_desktop("/a%b").find(R"(Exec="/a%%b" --autostart)"), std::string::npos);
}

TEST(Autostart, LaunchAgentsReadBackWithPlistlib) {
  TempDir dir("tavo-plist");
  for (std::string_view exe : {std::string_view("/Apps/A&B.app/Contents/MacOS/a"), std::string_view("/x/<\"y\">/'z'")}) {
    SCOPED_TRACE(exe);
    std::string quoted;  // as JSON writes it
    for (char c : exe) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    test::put_file(dir.path() / "agent.plist", format_macos_launch_agent_plist(exe));
    EXPECT_EQ(test::plist_as_json(dir.path() / "agent.plist"),
              R"({"Label":"com.tavovm.remote.autostart","ProcessType":"Interactive","ProgramArguments":[")" + quoted +
                  R"(","--autostart"],"RunAtLoad":true})");
    test::put_file(dir.path() / "login.plist", format_macos_loginwindow_agent_plist(exe));
    EXPECT_EQ(test::plist_as_json(dir.path() / "login.plist"),
              R"({"EnvironmentVariables":{"TAVO_REMOTE_DATA_DIR":"/Library/Application Support/TaVoRemote/SystemHost"},)"
              R"("KeepAlive":true,"Label":"com.tavovm.remote.loginwindow","LimitLoadToSessionType":["LoginWindow"],)"
              R"("ProcessType":"Interactive","ProgramArguments":[")" + quoted +
                  R"(","--autostart","--loginwindow-agent"],"RunAtLoad":true})");
  }
  EXPECT_NE(format_macos_launch_agent_plist("/Apps/A&B.app/Contents/MacOS/a")
                .find("    <string>/Apps/A&amp;B.app/Contents/MacOS/a</string>\n"),
            std::string::npos);
}

TEST(Autostart, WindowsPathsAndFixedPreloginAnswers) {
  struct Case { std::string_view in, out; };
  const Case paths[] = {{R"(\\?\C:\App\a.exe)", R"(C:\App\a.exe)"}, {R"(\\?\)", ""}, {R"(C:\a.exe)", R"(C:\a.exe)"},
                        {R"(\\?)", R"(\\?)"}, {R"(\\.\C:\a)", R"(\\.\C:\a)"}};
  for (auto c : paths) EXPECT_EQ(normalize_windows_exe_path(c.in), c.out) << c.in;

  EXPECT_EQ(write_macos_prelogin_status(get_macos_prelogin_status()),
            R"({"supported":false,"service_installed":false,"filevault_active":false,"authrestart_supported":false})");
  EXPECT_EQ(write_windows_prelogin_status(get_windows_prelogin_status()),
            R"({"supported":false,"service_installed":false,"service_running":false,"sas_enabled":false})");
  const std::pair<std::string, std::string> refusals[] = {
      {install_macos_prelogin_service("/any").error(), "macOS pre-login service is only supported on macOS"},
      {uninstall_macos_prelogin_service().error(), "macOS pre-login service is only supported on macOS"},
      {trigger_macos_filevault_authrestart().error(), "FileVault authrestart is only supported on macOS"},
      {install_windows_prelogin_service("").error(), "Windows pre-login service is only supported on Windows"},
      {uninstall_windows_prelogin_service().error(), "Windows pre-login service is only supported on Windows"},
  };
  for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
}

TEST(Autostart, SyncBackCopiesTheSessionOnlyToAnotherExistingFolder) {
  TempDir root("tavo-sync");
  const fs::path sys = root.path() / "system", user = root.path() / "user";
  fs::create_directories(sys);
  fs::create_directories(user);
  test::put_file(sys / "cloud_session.json", "S");
  test::put_file(sys / "account.json", "A");
  test::put_file(sys / "host_identity.key", "K");
  test::put_file(user / "account.json", "old");

  struct Case { std::string pointer; bool copies; };
  const Case cases[] = {
      {"  " + sys.string() + "/ \n", false},    // the system folder itself
      {root.path().string() + "/missing", false},
      {"", false},
      {"\t" + user.string() + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    test::put_file(sys / "source_user_data_dir.txt", c.pointer);
    sync_cloud_session_back_to_user_dir(sys);
    EXPECT_EQ(test::slurp(user / "account.json"), c.copies ? "A" : "old");
  }
  EXPECT_EQ(test::slurp(user / "cloud_session.json"), "S");
  EXPECT_FALSE(fs::exists(user / "host_identity.key"));
  fs::remove(sys / "source_user_data_dir.txt");
  sync_cloud_session_back_to_user_dir(sys);  // no pointer: nothing happens
}

TEST(Autostart, QuitRequestMarksThenExitsWithZero) {
  int code = -1;
  request_app_quit([&](int c) {
    EXPECT_TRUE(is_quitting());
    code = c;
  });
  EXPECT_EQ(code, 0);
  mark_quitting();
  EXPECT_TRUE(is_quitting());
}

}  // namespace
}  // namespace tavo::app::desktop
