// Local transfer paths against a real folder tree under a temporary HOME: the transfer
// folder "Documents/MCP", a data directory beside it, links in and out of the folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "remote/mcp_core/local_paths.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh tree and its own HOME. The environment belongs to the whole process, so
// the old values are saved first and put back afterwards.
class LocalPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      // An empty optional records that the variable was unset, which differs from being set to an
      // empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The temporary folder may itself be reached through a link. Resolving it first lets the
    // expected paths equal the canonical ones the code returns.
    root_ = fs::canonical(tmp_.path());
    home_ = root_ / "home";
    folder_ = home_ / "Documents" / "MCP";
    data_ = root_ / "data";
    fs::create_directories(folder_ / "sub");
    fs::create_directories(data_);
    fs::create_directories(home_ / "elsewhere");
    test::put_file(folder_ / "a.txt", "a");
    test::put_file(home_ / "outside.txt", "o");
    // Three links inside the transfer folder: one into the data directory, one to a folder
    // elsewhere under HOME, and one whose target does not exist.
    fs::create_symlink(data_, folder_ / "to_data");
    fs::create_symlink(home_ / "elsewhere", folder_ / "out");
    fs::create_symlink(root_ / "nothing-here", folder_ / "dangle");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name, v->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  // Data directory first, then transfer folder; both are paths, so swapping them would still
  // compile.
  LocalPathPolicy policy() const { return {data_, folder_}; }

  test::TempDir tmp_{"tavo-local-paths"};
  fs::path root_, home_, folder_, data_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

constexpr std::string_view kVault =
    "access to TaVo Remote local vault/configuration data directory is forbidden via MCP file transfer";
constexpr std::string_view kSecrets =
    "access to local SSH/GPG/AWS credentials or OS autostart directories is forbidden via MCP file transfer";

TEST_F(LocalPaths, AcceptsOnlyPathsThatStayInTheTransferFolder) {
  struct Case {
    std::string text;
    // True for a path that need not exist yet, such as a file about to be written.
    bool allow_missing;
    std::string below;  // accepted: the part beneath the folder
    std::string code;   // refused: the code ...
    std::string message;  // ... and the message ("" when it names the folder)
  };
  // Each row isolates one rule. ".." is refused even where the path would stay inside, as in
  // "./sub/../a.txt", but a "." component is not. "%USERPROFILE%" is expanded in either case and
  // takes its value from HOME here, while "~user" is just a file name. "~/.ssh/id_rsa" is also
  // outside the folder, yet the credentials message wins. "sub" exists but is a directory, so it
  // does not count as a file.
  const std::vector<Case> cases = {
      {"  ~/Documents/MCP/a.txt \n", false, "a.txt", "", ""},
      {"%USERPROFILE%/Documents/MCP/a.txt", false, "a.txt", "", ""},
      {"%userprofile%//Documents/MCP/a.txt", false, "a.txt", "", ""},
      {"a.txt", false, "a.txt", "", ""},
      {"./sub/../a.txt", false, "", "PATH_TRAVERSAL_FORBIDDEN", "local path must not contain '..'"},
      {"sub/new/file.bin", true, "sub/new/file.bin", "", ""},
      {"~/Documents/MCP", true, "", "", ""},
      {"~user/x", true, "~user/x", "", ""},
      {".sshkeys/k", true, ".sshkeys/k", "", ""},
      {"", false, "", "INVALID_ARGUMENT", "local path must be a non-empty string without NUL bytes"},
      {" \t ", true, "", "INVALID_ARGUMENT", "local path must be a non-empty string without NUL bytes"},
      {std::string("a\0b", 3), true, "", "INVALID_ARGUMENT", "local path must be a non-empty string without NUL bytes"},
      {"~/Documents/MCP/../outside.txt", false, "", "PATH_TRAVERSAL_FORBIDDEN", "local path must not contain '..'"},
      {(data_ / "vault.json").string(), true, "", "FILESYSTEM_SCOPE_DENIED", std::string(kVault)},
      {data_.string(), true, "", "FILESYSTEM_SCOPE_DENIED", std::string(kVault)},
      {"to_data/x", true, "", "FILESYSTEM_SCOPE_DENIED", std::string(kVault)},
      {"~/.ssh/id_rsa", true, "", "FILESYSTEM_SCOPE_DENIED", std::string(kSecrets)},
      {".SSH/id_rsa", true, "", "FILESYSTEM_SCOPE_DENIED", std::string(kSecrets)},
      {"Library/LaunchAgents/x.plist", true, "", "FILESYSTEM_SCOPE_DENIED", std::string(kSecrets)},
      {".config/systemd/user/a.service", true, "", "FILESYSTEM_SCOPE_DENIED", std::string(kSecrets)},
      {"AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/x.lnk", true, "", "FILESYSTEM_SCOPE_DENIED",
       std::string(kSecrets)},
      {"dangle/x", true, "", "FILESYSTEM_SCOPE_DENIED",
       "local transfer path traverses a broken or dangling symlink: " + (folder_ / "dangle").string()},
      {"~/outside.txt", false, "", "FILESYSTEM_SCOPE_DENIED", ""},
      {"~", true, "", "FILESYSTEM_SCOPE_DENIED", ""},
      {"/tmp/./a", true, "", "FILESYSTEM_SCOPE_DENIED", ""},
      {"out/f.txt", true, "", "FILESYSTEM_SCOPE_DENIED", ""},
      {"sub", false, "", "FILE_NOT_FOUND", "local file does not exist: sub"},
      {"~/Documents/MCP/missing.txt", false, "", "FILE_NOT_FOUND",
       "local file does not exist: " + (folder_ / "missing.txt").string()},
  };
  // Built at run time because the message names the temporary folder; rows with a code but no
  // message expect this text.
  const std::string outside_text =
      "local path is outside the MCP transfer folder '" + folder_.string() + "'; copy the file there first";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = validate_local_mcp_transfer_path(c.text, c.allow_missing, policy());
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->below, fs::path(c.below));
      // Appending an empty path would add a trailing separator and make the paths unequal, so the
      // folder itself is compared directly.
      EXPECT_EQ(got->canonical, c.below.empty() ? folder_ : folder_ / c.below);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.message.empty() ? outside_text : c.message);
      // None of these refusals would change on a retry, and nothing has been touched yet.
      EXPECT_FALSE(got.error().retryable);
      EXPECT_FALSE(got.error().dirty);
    }
  }
}

// SetUp has already removed USERPROFILE, so clearing HOME leaves no source for the home folder.
TEST_F(LocalPaths, WithoutAHomeTheShorthandsStayText) {
  ::unsetenv("HOME");
  // "~" is now an ordinary relative name beneath the transfer folder. No such folder exists, hence
  // allow_missing.
  const auto got = validate_local_mcp_transfer_path("~/a.txt", true, policy());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->below, fs::path("~/a.txt"));
  ::setenv("USERPROFILE", home_.c_str(), 1);  // the fallback of "~"
  // Missing files are not allowed here, so success also proves that "~" led to the real a.txt.
  EXPECT_EQ(validate_local_mcp_transfer_path("~/Documents/MCP/a.txt", false, policy())->below, fs::path("a.txt"));
}

TEST_F(LocalPaths, DeepestExistingAncestorKeepsTheMissingNames) {
  // "out" exists and is resolved through its link; "x" and "y" do not, and are appended unchanged
  // to the result.
  EXPECT_EQ(*canonicalize_deepest_existing_ancestor(folder_ / "out" / "x" / "y"), home_ / "elsewhere" / "x" / "y");
  EXPECT_EQ(*canonicalize_deepest_existing_ancestor(root_ / "a" / "b"), root_ / "a" / "b");
  // The link exists although its target does not, so it must be an error rather than be kept as
  // one more missing name.
  EXPECT_EQ(canonicalize_deepest_existing_ancestor(folder_ / "dangle").error().code, "FILESYSTEM_SCOPE_DENIED");
}

// Uses no fixture: the paths are invented and nothing is created for them.
TEST(SensitiveLocalPaths, MatchWholeComponentsAnywhere) {
  // Case is ignored, as ".AWS" shows, and a match may end the path, as with ".gnupg". Near misses
  // must fail: ".sshkeys" and "Library2" merely begin with a listed name, and the last row stops
  // one component short of "Startup".
  const std::pair<std::string_view, bool> cases[] = {
      {"/home/x/.ssh/id_rsa", true},
      {"/home/x/.gnupg", true},
      {"/srv/.AWS/credentials", true},
      {"/Users/x/Library/LaunchDaemons/a.plist", true},
      {"/home/x/.config/autostart/a.desktop", true},
      {"/home/x/.config/systemd/user", true},
      {"/c/Users/x/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup", true},
      {"/home/x/.sshkeys/a", false},
      {"/Users/x/Library2/LaunchAgents", false},
      {"/home/x/.config/systemd/system/a", false},
      {"/home/x/Microsoft/Windows/Start Menu/Programs", false},
  };
  for (const auto& [path, sensitive] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_sensitive_local_credential_or_autostart_path(path), sensitive);
  }
}

TEST(RemoteDestinations, SplitIntoFolderAndName) {
  struct Case {
    std::string_view dest;
    // No value means the path named no folder, which is kept apart from the root "/".
    std::optional<std::string> dir;
    std::string_view name;
    std::string_view error;
  };
  // Backslashes become slashes and outer spaces are trimmed. "C:/a.txt" keeps the slash in "C:/",
  // because a bare "C:" means the current folder of that drive on Windows. "dir/" yields the name
  // "dir", and "dir/ . " fails because its name trims to ".". Errors quote the input untrimmed.
  const Case cases[] = {
      {"C:\\Users\\x\\a.txt", "C:/Users/x", "a.txt", ""},
      {"/a.txt", "/", "a.txt", ""},
      {"C:/a.txt", "C:/", "a.txt", ""},
      {"a.txt", std::nullopt, "a.txt", ""},
      {"./a.txt", std::nullopt, "a.txt", ""},
      {" docs/notes.txt ", "docs", "notes.txt", ""},
      {"dir/", std::nullopt, "dir", ""},
      {"C:", std::nullopt, "", "remote file path 'C:' names a drive root, not a file"},
      {"C:/", std::nullopt, "", "remote file path 'C:/' names a drive root, not a file"},
      {"/", std::nullopt, "", "invalid remote file path '/'"},
      {"", std::nullopt, "", "invalid remote file path ''"},
      {"   ", std::nullopt, "", "invalid remote file path '   '"},
      {"~", std::nullopt, "", "invalid remote file path '~'"},
      {"..", std::nullopt, "", "invalid remote file path '..'"},
      {"dir/..", std::nullopt, "", "invalid filename in remote path 'dir/..'"},
      {"dir/ . ", std::nullopt, "", "invalid filename in remote path 'dir/ . '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    const auto got = split_remote_dest_dir_and_filename(c.dest);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, (RemoteDest{c.dir, std::string(c.name)}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "INVALID_ARGUMENT");
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Two calls with the same data directory must not share a folder, so that the files of one call
// cannot collide with those of another.
TEST(McpTmp, EachCallGetsAPrivateFolderOfItsOwn) {
  test::TempDir data("tavo-mcp-tmp");
  const auto a = create_private_mcp_tmp_subdir(data.path());
  const auto b = create_private_mcp_tmp_subdir(data.path());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), data.path() / "mcp_tmp");
  EXPECT_EQ(a->filename().string().size(), 32u);
  // The shared parent is checked too: if others could list it, the names of the folders inside
  // would be visible.
  for (const auto& dir : {data.path() / "mcp_tmp", *a}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field, leaving the
    // permissions: owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Joining an empty path with "mcp_tmp" would give a relative path and create the folder in the
  // working directory, so it is refused.
  EXPECT_EQ(create_private_mcp_tmp_subdir({}).error().message, "MCP data directory is unavailable");
}

}  // namespace
}  // namespace tavo::remote::mcp_core
