#include "remote/server/path_env.hpp"

#include <gtest/gtest.h>

#include "remote/server/path_fixture.hpp"

namespace tavo::remote::server {
namespace {

using server_test::env_of;
using test::put_file;

TEST(PathEnv, FindsHomeFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string home;  // "TEMP" stands for the temporary folder
  };
  const Case cases[] = {
      {{{"HOME", "/home/u///"}}, "/home/u"},
      {{{"HOME", "/"}}, "TEMP"},
      {{{"HOME", ""}, {"USERPROFILE", "/p"}}, "TEMP"},  // set but empty: no fallback
      {{{"USERPROFILE", "C:\\Users\\u"}}, "C:\\Users\\u"},
      {{}, "TEMP"},
  };
  for (const auto& c : cases) {
    const auto known = detect_known_user_paths(env_of(c.vars), "/var/tmpx");
    EXPECT_EQ(known.home, c.home == "TEMP" ? "/var/tmpx" : c.home);
    EXPECT_EQ(known.temp, "/var/tmpx");
    EXPECT_EQ(known.desktop, known.home + "/Desktop");
    EXPECT_EQ(known.documents, known.home + "/Documents");
  }
}

TEST(PathEnv, ReadsUserDirectoriesFromVariablesThenTheFile) {
  tavo::test::TempDir dir("tavo-userdirs");
  const std::string home = dir.path().string();
  put_file(dir / ".config/user-dirs.dirs",
             "# XDG_DESKTOP_DIR=\"$HOME/Wrong\"\n"
             "XDG_DOCUMENTS_DIR = \"\"\r\n"
             "XDG_DESKTOP_DIR_OTHER=\"$HOME/No\"\n"
             "  XDG_DESKTOP_DIR = \"$HOME/Schreibtisch\"\r\n"
             "XDG_DOCUMENTS_DIR=/abs/docs\n");
  const auto known = detect_known_user_paths(
      env_of({{"HOME", home}, {"XDG_DOWNLOAD_DIR", "  /data/dl  "}, {"XDG_DESKTOP_DIR", "   "}}), "/t");
  EXPECT_EQ(known.desktop, home + "/Schreibtisch");  // blank variable: the file decides
  EXPECT_EQ(known.downloads, "/data/dl");
  EXPECT_EQ(known.documents, "/abs/docs");  // the empty line is skipped, the next one counts

  // A variable that is not valid UTF-8 is ignored too.
  const auto bad = detect_known_user_paths(env_of({{"HOME", home}, {"XDG_DOWNLOAD_DIR", "/d\xff"}}), "/t");
  EXPECT_EQ(bad.downloads, home + "/Downloads");
}

TEST(PathEnv, AppDataComesFromTheEnvironmentOrTheWindowsDefault) {
  const auto ios = build_live_host_path_env("ios", "/fallback", env_of({{"HOME", "/h"}}), "/t");
  EXPECT_EQ(ios.os, "ios");
  EXPECT_FALSE(ios.appdata.has_value());
  EXPECT_FALSE(ios.local_appdata.has_value());

  const auto win = build_live_host_path_env("windows", "/fallback", env_of({{"HOME", "/h"}}), "/t");
  EXPECT_EQ(win.appdata, "/h\\AppData\\Roaming");
  EXPECT_EQ(win.local_appdata, "/h\\AppData\\Local");

  const auto set = build_live_host_path_env(
      "linux", "/fallback", env_of({{"HOME", "/h"}, {"APPDATA", " /ad "}, {"LOCALAPPDATA", " "}}), "/t");
  EXPECT_EQ(set.appdata, " /ad ");  // kept untrimmed
  EXPECT_FALSE(set.local_appdata.has_value());
}

TEST(PathEnv, PermissionMessagesNameWhatIsMissing) {
  struct Case {
    std::string_view os;
    bool screen, input;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"ios", false, false, "开启本机被控前请先完成授权：ReplayKit 屏幕共享权限"},
      {"ios", true, false, std::nullopt},
      {"android", false, false, "开启本机被控前请先完成授权：录屏权限、无障碍触控"},
      {"android", true, false, "开启本机被控前请先完成授权：无障碍触控"},
      {"macos", false, true, "开启本机被控前请先完成授权：屏幕录制权限"},
      {"linux", true, true, std::nullopt},
      {"windows", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    EXPECT_EQ(validate_host_permissions(c.os, c.screen, c.input), c.message);
  }
}

TEST(PathEnv, UnknownScopesReadAsTheNarrowest) {
  EXPECT_EQ(normalize_host_filesystem_scope(" user_home "), "user_home");
  EXPECT_EQ(normalize_host_filesystem_scope("full_filesystem\n"), "full_filesystem");
  EXPECT_EQ(normalize_host_filesystem_scope("FULL_FILESYSTEM"), "sandbox_shared");
  EXPECT_EQ(normalize_host_filesystem_scope("other"), "sandbox_shared");
  EXPECT_EQ(normalize_host_filesystem_scope(""), "sandbox_shared");
  EXPECT_EQ(default_host_filesystem_scope(), "sandbox_shared");
}

}  // namespace
}  // namespace tavo::remote::server
