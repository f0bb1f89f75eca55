/*
 * Pins down how the path text a controller sends becomes a host path, and which texts are refused
 * with which message, for the scopes sandbox_shared, user_home and full_filesystem. Tables of
 * cases go through check(), which resolves each path in a temporary layout and compares either the
 * whole error or the host path, the path shown to the controller and its parent. Messages are
 * compared word for word, as their leading code is what a controller gets to see. The delete guard
 * and the test for the data directory are called directly, with paths built by hand.
 */
#include "remote/server/fs_scope.hpp"

#include <gtest/gtest.h>

#include "remote/server/path_fixture.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;
using server_test::HostLayout;

// Given for @temp and for environment or home shorthands such as $HOME, %TEMP% and ~. Other names
// with an at sign, such as @home, get the shorter message below.
constexpr std::string_view kVirtualEnv =
    "FILESYSTEM_SCOPE_DENIED: virtual/env prefix outside sandbox_shared is forbidden";
constexpr std::string_view kVirtual = "FILESYSTEM_SCOPE_DENIED: virtual prefix is outside sandbox_shared";
constexpr std::string_view kDrives = "FILESYSTEM_SCOPE_DENIED: @drives requires full_filesystem scope";
constexpr std::string_view kSystem = "FILESYSTEM_SCOPE_DENIED: system path outside sandbox_shared is forbidden";
// Given once links have been followed. The part of the path that exists decides, so out/new/dir is
// refused because out leads away, although new does not exist.
constexpr std::string_view kEscape = "FILESYSTEM_SCOPE_DENIED: canonical ancestor escapes allowed filesystem_scope";
constexpr std::string_view kDataDir = "FILESYSTEM_SCOPE_DENIED: access to host security data directory is forbidden";
constexpr std::string_view kTraversal = "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden";

// One row of a table. The parent is absent at the root, and an absent path differs from an empty
// text in type, though both name the root. The fields with defaults come last, so rows that expect
// success can leave them out.
struct Case {
  std::optional<std::string> path;
  std::string host;  // relative to the layout root; empty: an error is expected
  std::string current;
  std::optional<std::string> parent;
  std::string error = {};
  bool for_delete = false;
};

// A row with an error text is checked for that text only, and its other expectations are ignored.
// The ASSERT macros leave just this helper, so the caller's loop goes on with the next row.
void check(const HostLayout& l, const HostFsContext& ctx, const Case& c) {
  SCOPED_TRACE((c.path ? *c.path : std::string("(absent)")) + " in " + ctx.scope);
  auto got = resolve_agent_file_path(ctx, c.path ? std::optional<std::string_view>(*c.path) : std::nullopt,
                                     c.for_delete);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value()) << got->resolved.host_path;
    EXPECT_EQ(got.error(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->resolved.host_path, l.root / c.host);
  EXPECT_EQ(got->resolved.current_path, c.current);
  EXPECT_EQ(got->resolved.parent_path, c.parent);
}

TEST(FsScope, SandboxMapsEverythingBelowTheSharedRoot) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  fs::create_directories(l.shared / "a");
  const std::string root_text = l.shared.string();
  const Case cases[] = {
      {std::nullopt, "home/Documents", "/", std::nullopt},
      {"", "home/Documents", "/", std::nullopt},
      {"a//b/./c", "home/Documents/a/b/c", "/a/b/c", "/a/b"},
      {" \\\\?\\a\\b ", "home/Documents/a/b", "/a/b", "/a"},
      {"@Downloads/x", "home/Documents/Download/x", "/Download/x", "/Download"},
      {"/@docs", "home/Documents/Documents", "/Documents", "/"},
      {"~x", "home/Documents/~x", "/~x", "/"},
      {"/Var/x", "home/Documents/Var/x", "/Var/x", "/Var"},
      {root_text + "/x", "home/Documents/x", "/x", "/"},
      {root_text, "home/Documents", "/", std::nullopt},
      {"/sdcard/x", "home/Documents/sdcard/x", "/sdcard/x", "/sdcard"},  // android only
      {"a/../b", "", "", std::nullopt, std::string(kTraversal)},
      {"x:y/../z", "", "", std::nullopt,
       "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden"},
      {std::string("a\0b", 3), "", "", std::nullopt, "INVALID_PATH: NUL byte in path is forbidden"},
      {"@drives", "", "", std::nullopt, std::string(kDrives)},
      {" /@drives", "", "", std::nullopt, std::string(kDrives)},
      {"@Drives", "", "", std::nullopt, std::string(kVirtual)},
      {"@home", "", "", std::nullopt, std::string(kVirtual)},
      {"@temp/x", "", "", std::nullopt, std::string(kVirtualEnv)},
      {"$HOME/x", "", "", std::nullopt, std::string(kVirtualEnv)},
      {"%TEMP%", "", "", std::nullopt, std::string(kVirtualEnv)},
      {"~", "", "", std::nullopt, std::string(kVirtualEnv)},
      {"~/x", "", "", std::nullopt, std::string(kVirtualEnv)},
      {"/var/mobile", "", "", std::nullopt, std::string(kSystem)},
      {"/etc/passwd", "", "", std::nullopt, std::string(kSystem)},
      // The root's text without a separator is no root: here it is a system path.
      {root_text + "x", "", "", std::nullopt, std::string(kSystem)},
  };
  for (const auto& c : cases) check(l, ctx, c);

  // A system name that exists in the shared root is just a folder there.
  fs::create_directories(l.shared / "var");
  // The folder is made only after the table has run, because /var/mobile is expected to be refused
  // while it is missing.
  check(l, ctx, {"/var/mobile", "home/Documents/var/mobile", "/var/mobile", "/var"});

  // Android drops its storage prefixes only before a separator.
  const auto android = l.context("sandbox_shared", "android");
  // On Android /sdcard/x becomes /x, while /sdcardx keeps its name, since no separator follows the
  // prefix. In the default layout the same /sdcard/x was an ordinary folder below the root.
  check(l, android, {"/sdcard/x", "home/Documents/x", "/x", "/"});
  check(l, android, {"/storage/emulated/0", "home/Documents", "/", std::nullopt});
  check(l, android, {"/sdcardx", "home/Documents/sdcardx", "/sdcardx", "/"});
}

TEST(FsScope, LinksAreJudgedWhereTheyLead) {
  HostLayout l;
  const auto ctx = l.context("sandbox_shared");
  fs::create_directory_symlink(l.outside, l.shared / "out");
  fs::create_directory_symlink(l.data, l.shared / "keys");
  fs::create_directories(l.shared / "in/deep");
  fs::create_directory_symlink(l.shared / "in", l.shared / "inlink");
  // Most telling are the two delete rows: "out" names the link and may be removed, but
  // "out/secret.txt" passes through it and stays refused. The link to the data directory is
  // refused here as an escape, not with the message for that directory.
  const Case cases[] = {
      {"out", "", "", std::nullopt, std::string(kEscape)},
      {"out/secret.txt", "", "", std::nullopt, std::string(kEscape)},
      {"out/new/dir", "", "", std::nullopt, std::string(kEscape)},
      {"keys/host_security.json", "", "", std::nullopt, std::string(kEscape)},
      // Removing the link itself is judged by the link's own place.
      {"out", "home/Documents/out", "/out", "/", {}, true},
      {"out/secret.txt", "", "", std::nullopt, std::string(kEscape), true},
      // A link inside the root stays allowed; a folder to create is judged by its parent.
      {"inlink/deep/new", "home/Documents/inlink/deep/new", "/inlink/deep/new", "/inlink/deep"},
  };
  for (const auto& c : cases) check(l, ctx, c);

  // The anchor and the path below it name where the link really leads.
  auto in = resolve_agent_file_path(ctx, "inlink/deep/new", false);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->anchor, l.shared);
  // The controller still sees /inlink/deep/new, but here the link is already replaced by the
  // folder it leads to. An open that refuses links on its way, as open_beneath does, can then
  // follow this path.
  EXPECT_EQ(in->below, fs::path("in/deep/new"));
}

TEST(FsScope, DataDirectoryIsOutOfReachExceptItsSharedFolder) {
  HostLayout l;
  // Without a usable home the shared root is the staging folder's "shared_files".
  auto ctx = l.context("sandbox_shared");
  // Puts the shared root inside the data directory, the one place there that the sandbox may
  // reach.
  ctx.shared_root = l.staging / "shared_files";
  fs::create_directories(ctx.shared_root);
  test::put_file(ctx.shared_root / "f.txt", "x");
  check(l, ctx, {"f.txt", "data/staging/shared_files/f.txt", "/f.txt", "/"});

  ctx.scope = "full_filesystem";
  // The same file that the sandbox just served is refused under the full scope, so the exception
  // belongs to the sandbox and not to the folder.
  check(l, ctx, {(ctx.shared_root / "f.txt").string(), "", "", std::nullopt, std::string(kDataDir)});

  auto full = l.context("full_filesystem", "linux");
  fs::create_directory_symlink(l.data, l.outside / "keys");
  // The data directory is refused for an existing file, for a name that does not exist yet, and
  // through a link from outside. Elsewhere the full scope shows the host path itself to the
  // controller. On Linux @drives has no special meaning and is an ordinary name below the home.
  const Case cases[] = {
      {(l.data / "host_security.json").string(), "", "", std::nullopt, std::string(kDataDir)},
      {(l.data / "new").string(), "", "", std::nullopt, std::string(kDataDir)},
      {(l.outside / "keys/host_security.json").string(), "", "", std::nullopt, std::string(kDataDir)},
      {(l.outside / "keys").string(), "", "", std::nullopt, std::string(kDataDir)},
      {(l.outside / "secret.txt").string(), "outside/secret.txt", (l.outside / "secret.txt").string(),
       l.outside.string()},
      {"@drives", "home/@drives", "/@drives", "/"},
  };
  for (const auto& c : cases) check(l, full, c);
}

TEST(FsScope, UserHomeAllowsOnlyTheUsersFolders) {
  HostLayout l;
  const auto linux_ctx = l.context("user_home", "linux");
  // Relative paths start at the home folder, and @downloads maps to its Downloads folder. $TMPDIR
  // is refused with the message for @temp, so both are treated as the same place.
  const Case cases[] = {
      {"", "home", "/", std::nullopt},
      {"Desktop/a", "home/Desktop/a", "/Desktop/a", "/Desktop"},
      {"@downloads/x", "home/Downloads/x", "/Downloads/x", "/Downloads"},
      {"/etc/passwd", "", "", std::nullopt, "FILESYSTEM_SCOPE_DENIED: path is outside user_home allowed directories"},
      {"@temp/x", "", "", std::nullopt, "FILESYSTEM_SCOPE_DENIED: @temp is outside user_home scope"},
      {"$TMPDIR/x", "", "", std::nullopt, "FILESYSTEM_SCOPE_DENIED: @temp is outside user_home scope"},
      {"@drives", "", "", std::nullopt, std::string(kDrives)},
  };
  for (const auto& c : cases) check(l, linux_ctx, c);

  // Case folding of the allow-list follows the platform.
  std::string upper = l.home.string();
  // Replaces the last four letters, which works because the layout's home folder is named "home".
  // The result differs from the real path in letter case only.
  upper.replace(upper.size() - 4, 4, "HOME");
  auto linux_upper = resolve_agent_file_path(linux_ctx, upper + "/x", false);
  ASSERT_FALSE(linux_upper.has_value());
  EXPECT_EQ(linux_upper.error(), "FILESYSTEM_SCOPE_DENIED: path is outside user_home allowed directories");
  auto mac_upper = resolve_agent_file_path(l.context("user_home", "macos"), upper + "/x", false);
  ASSERT_FALSE(mac_upper.has_value());  // passes the list, but "HOME" is no folder on this disk
  // The message differs from the one on Linux, which shows that the allow-list let the path
  // through and that the later look at the disk refused it.
  EXPECT_EQ(mac_upper.error(), kEscape);

  // On the phone mapping every path lies below the shared root, inside the home.
  check(l, l.context("user_home"), {"/etc/x", "home/Documents/etc/x", "/etc/x", "/etc"});
}

TEST(FsScope, DeleteProtectionRefusesRootsAndTheDataDirectory) {
  HostLayout l;
  const auto ctx = l.context("full_filesystem", "linux");
  // A copy that the test may change: the desktop entry is later pointed at a link.
  auto guard = ctx.delete_guard();
  fs::create_directory_symlink("/", l.outside / "sys");
  // A user folder named through a link is protected by where the link leads.
  fs::create_directory_symlink(l.home / "Desktop", l.outside / "desk");
  guard.env.known.desktop = (l.outside / "desk").string();
  test::put_file(l.home / "Downloads/file.txt", "x");
  // The host path and the path shown to the controller are given separately, as the guard judges
  // both. The first row is refused for its shown path "/" alone, and the second for its host path
  // "/" alone.
  struct Del {
    std::string host;
    std::string current;
    std::string error;  // prefix after "DELETE_PROTECTED_PATH: "; empty: allowed
  };
  // The row for outside/sys/etc is refused as /etc, because the link sys leads to "/". The layout
  // root is refused for containing the data directory, and staging for lying inside it. The last
  // two rows show that an ordinary file in a protected folder, or elsewhere outside the data
  // directory, may go.
  const Del cases[] = {
      {"/x", "/", "cannot delete root directory"},
      {"/", "/x", "refusing to delete filesystem root"},
      {"/Users", "/Users", "refusing to delete top-level root path '/Users'"},
      {"/private/var", "/private/var", "refusing to delete protected system root '/private/var'"},
      {(l.outside / "sys/etc").string(), "/x", "canonical target '/etc' is a protected system root"},
      {l.home.string(), "/x", "refusing to delete protected user/app root '" + l.home.string() + "'"},
      {(l.home / "Downloads").string(), "/x",
       "refusing to delete protected user/app root '" + (l.home / "Downloads").string() + "'"},
      {(l.root / "tmp").string(), "/x",
       "refusing to delete protected user/app root '" + (l.root / "tmp").string() + "'"},
      {(l.home / "Desktop").string(), "/x",
       "refusing to delete protected root '" + (l.home / "Desktop").string() + "'"},
      {l.root.string(), "/x", "refusing to delete host_data_dir or its ancestors/contents"},
      {(l.data / "staging").string(), "/x", "refusing to delete host_data_dir or its ancestors/contents"},
      {(l.home / "Downloads/file.txt").string(), "/x", ""},
      {(l.outside / "secret.txt").string(), "/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Only the verdict is asked for and nothing is deleted, which is why rows may name "/" or
    // /Users. The resolved path is built by hand, so the guard is tested without the resolver
    // refusing such paths first.
    auto verdict = ensure_safe_delete_target(ResolvedHostPath{c.host, c.current, std::nullopt}, guard);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), "DELETE_PROTECTED_PATH: " + c.error);
    }
  }
}

TEST(FsScope, DataDirectoryTestSeesLinksAndAncestors) {
  HostLayout l;
  fs::create_directory_symlink(l.data, l.outside / "keys");
  const std::optional<fs::path> none;
  EXPECT_TRUE(host_path_touches_data_dir(l.data, l.data, none, false));
  // x does not exist, so a path yet to be created inside the directory counts as touching it too.
  EXPECT_TRUE(host_path_touches_data_dir(l.data / "x/y", l.data, none, false));
  EXPECT_TRUE(host_path_touches_data_dir(l.outside / "keys", l.data, none, false));
  EXPECT_TRUE(host_path_touches_data_dir(l.outside / "keys/host_security.json", l.data, none, false));
  // The layout root contains the data directory but does not lie in it. It counts only when the
  // last argument asks for ancestors as well, which matters for a delete, since removing a folder
  // takes its contents along.
  EXPECT_FALSE(host_path_touches_data_dir(l.root, l.data, none, false));
  EXPECT_TRUE(host_path_touches_data_dir(l.root, l.data, none, true));
  EXPECT_FALSE(host_path_touches_data_dir(l.outside, l.data, none, true));
  // The third argument names a folder that is exempt. The path lies inside the data directory, yet
  // below that folder, so it does not count.
  EXPECT_FALSE(host_path_touches_data_dir(l.staging / "shared_files/a", l.data, l.staging / "shared_files", false));
}

}  // namespace
}  // namespace tavo::remote::server
