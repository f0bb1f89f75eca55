#include "remote/server/path_mapping.hpp"

#include <gtest/gtest.h>

#include "remote/server/path_fixture.hpp"

namespace tavo::remote::server {
namespace {

using server_test::fixed_env;

struct MapCase {
  std::optional<std::string> path;
  std::string host;                 // empty: an error is expected
  std::string current;
  std::optional<std::string> parent;
  std::string_view error = {};
};

void check(const HostPathEnv& env, const std::filesystem::path& root, const MapCase& c) {
  SCOPED_TRACE(c.path ? *c.path : "(absent)");
  auto got = resolve_host_file_path_with_env(
      env, root, c.path ? std::optional<std::string_view>(*c.path) : std::nullopt);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->host_path.string(), c.host);
  EXPECT_EQ(got->current_path, c.current);
  EXPECT_EQ(got->parent_path, c.parent);
}

TEST(PathMapping, RootMappingKeepsEverythingUnderTheRoot) {
  using namespace std::string_view_literals;
  HostPathEnv env = fixed_env("ios", "/h");
  env.known.temp = "/t";
  const MapCase cases[] = {
      {std::nullopt, "/r", "/", std::nullopt},
      {"/", "/r", "/", std::nullopt},
      {"a/b", "/r/a/b", "/a/b", "/a"},
      {"/a/b", "/r/a/b", "/a/b", "/a"},
      {" \\\\?\\a\\b ", "/r/a/b", "/a/b", "/a"},
      {"/sdcard/DCIM", "/r/DCIM", "/DCIM", "/"},
      {"/sdcardX", "/r/X", "/X", "/"},
      {"/storage/emulated/0/x", "/r/x", "/x", "/"},
      {"/etc/passwd", "/r/etc/passwd", "/etc/passwd", "/etc"},
      // Expansions show the rest below the expanded folder.
      {"@home", "/h", "/", std::nullopt},
      {"@Downloads/a", "/h/Downloads/a", "/a", "/"},
      {"/@docs/x/y", "/h/Documents/x/y", "/x/y", "/x"},
      {"~", "/h", "/", std::nullopt},
      {"~/Desktop/x", "/h/Desktop/x", "/x", "/"},
      {"~/desktop/x", "/h/desktop/x", "/desktop/x", "/desktop"},
      {"~x", "/r/~x", "/~x", "/"},
      {"$HOME", "/h", "/", std::nullopt},
      {"${env:HOME}/x", "/h/x", "/x", "/"},
      {"${HOME}x", "/r/${HOME}x", "/${HOME}x", "/"},
      {"%TMP%/x", "/t/x", "/x", "/"},
      {"%TMPDIR%", "/r/%TMPDIR%", "/%TMPDIR%", "/"},
      {"$APPDATA", "/h\\AppData\\Roaming", "/", std::nullopt},
      {"@drives", "/r/@drives", "/@drives", "/"},
      {"@Foo/x", "/r/@Foo/x", "/@Foo/x", "/@Foo"},
      // Hostile texts.
      {"@home/../..", "", "", std::nullopt, "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden"},
      {"a/../b", "", "", std::nullopt, "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden"},
      {"x:y/../z", "", "", std::nullopt,
       "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden"},
      {std::string("a\0/b"sv), "", "", std::nullopt, "INVALID_PATH: NUL byte in path is forbidden"},
  };
  for (const auto& c : cases) check(env, "/r", c);
}

TEST(PathMapping, WindowsMappingUsesDriveLetters) {
  HostPathEnv env = fixed_env("windows", "C:\\Users\\bob");
  env.known.desktop = "C:\\Users\\bob\\Desktop";
  env.known.downloads = "D:\\dl";
  env.known.documents = "C:\\Users\\bob\\Documents";
  const MapCase cases[] = {
      {"", "C:\\Users\\bob", "/C:/Users/bob", "/C:/Users"},
      {"C:", "C:\\", "/C:", "/@drives"},
      {"c:\\Users\\x", "C:\\Users\\x", "/C:/Users/x", "/C:/Users"},
      {"/d:/a", "D:\\a", "/D:/a", "/D:"},
      {"Downloads\\a.txt", "D:\\dl\\a.txt", "/D:/dl/a.txt", "/D:/dl"},
      {"desktop", "C:\\Users\\bob\\Desktop", "/C:/Users/bob/Desktop", "/C:/Users/bob"},
      {"foo\\bar", "C:\\Users\\bob\\foo\\bar", "/C:/Users/bob/foo/bar", "/C:/Users/bob/foo"},
      {"%USERPROFILE%\\Documents\\x", "C:\\Users\\bob\\Documents\\x", "/C:/Users/bob/Documents/x",
       "/C:/Users/bob/Documents"},
      {"~/downloads/y", "D:\\dl\\y", "/D:/dl/y", "/D:/dl"},
      {"$APPDATA", "C:\\Users\\bob\\AppData\\Roaming", "/C:/Users/bob/AppData/Roaming",
       "/C:/Users/bob/AppData"},
      {"\\\\?\\C:\\x", "C:\\x", "/C:/x", "/C:"},
      {"C:x", "", "", std::nullopt, "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden"},
  };
  for (const auto& c : cases) check(env, "/r", c);

  // A home without a drive gets "C:".
  check(fixed_env("windows", "/home/u"), "/r", {"", "C:\\home\\u", "/C:/home/u", "/C:/home"});
}

TEST(PathMapping, UnixMappingShowsHomeRelativeAndAbsoluteSystemPaths) {
  tavo::test::TempDir dir("tavo-unixmap");
  const std::string home = (dir / "Users/bob").string();
  std::filesystem::create_directories(dir / "Users/bob/Documents");
  HostPathEnv env = fixed_env("macos", home);
  const std::string h = home;
  const MapCase cases[] = {
      {"", h, "/", std::nullopt},
      {h, h, "/", std::nullopt},
      {h + "/Documents", h + "/Documents", "/Documents", "/"},
      {"Documents", h + "/Documents", "/Documents", "/"},
      {"/usr/bin", "/usr/bin", "/usr/bin", "/usr"},
      {"/tmp", "/tmp", "/tmp", "/"},
      // Not a listed name: absolute only when it exists at "/" and not in the home.
      {"/bin", "/bin", "/bin", "/"},
      {"/Documents", h + "/Documents", "/Documents", "/"},
      {"/no-such-dir-xyz/a", h + "/no-such-dir-xyz/a", "/no-such-dir-xyz/a", "/no-such-dir-xyz"},
      {"@home", h, "/", std::nullopt},
      {"@docs/x", h + "/Documents/x", "/Documents/x", "/Documents"},
      {"@temp/x", "/tmp/x", "/tmp/x", "/tmp"},
      {"$TMPDIR", "/tmp", "/tmp", "/"},
  };
  for (const auto& c : cases) check(env, "/r", c);

  // A home that does not split fails every request.
  check(fixed_env("linux", "/a/../b"), "/r",
        {"x", "", "", std::nullopt, "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden"});
}

TEST(PathMapping, ExpansionFormsAndTheirEdges) {
  HostPathEnv env = fixed_env("linux", "/h");
  env.known.documents.reset();
  struct Case {
    std::string_view path;
    std::optional<std::string> base;
    std::string rest;
  };
  const Case cases[] = {
      {"@documents//a", "/h/Documents", "a"},  // absent documents: home + "/Documents"
      {"/@download\\x", "/h/Downloads", "x"},
      {"@", std::nullopt, ""},
      {"@drives", std::nullopt, ""},
      {"~//Downloads//a/b", "/h/Downloads", "a/b"},
      {"~\\", "/h", ""},
      {"~/DOWNLOADS/a", "/h", "DOWNLOADS/a"},
      {"$LOCALAPPDATA/x", "/h\\AppData\\Local", "x"},
      {"${USERPROFILE}", "/h", ""},
      {"$ENV:TEMP/a", "/tmp", "a"},
      {"${env:}", std::nullopt, ""},
      {"$", std::nullopt, ""},
      {"$OTHER/x", std::nullopt, ""},
      {"%HOME%/Desktop/x", "/h", "Desktop/x"},  // the folder rule is Windows-only
      {"%env:TMP%", std::nullopt, ""},
      {"%%", std::nullopt, ""},
      {"%TEMP%x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = expand_virtual_or_env_prefix(c.path, env);
    ASSERT_EQ(got.has_value(), c.base.has_value());
    if (got) {
      EXPECT_EQ(got->base, *c.base);
      EXPECT_EQ(got->rest, c.rest);
    }
  }
  env.os = "windows";
  auto win = expand_virtual_or_env_prefix("%HOME%/desktop/x", env);
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(win->base, "/h/Desktop");
  EXPECT_EQ(win->rest, "x");
}

}  // namespace
}  // namespace tavo::remote::server
