/*
 * Drives the staging, clean-up and browse-folder functions directly against temporary directories,
 * then reaches staging and the pending hand-over again through named commands with JSON arguments.
 * Most staging tests take the path that a chunk call returns and read the file, its mode or its
 * folder back from disk, so an answer alone does not pass. Removal tests start from uploads staged
 * the same way. The browse tests pass home and data folders in explicitly; only the last test goes
 * through the HOME variable, which belongs to the whole process and is therefore restored by a
 * guard.
 */
#include "app/commands/local_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/state/remote_app_state.hpp"
#include "command_test_support.hpp"
#include "app/connected_state_fixture.hpp"
#include "json/read_error.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::put_file;
using test::slurp;
using test::TempDir;

std::vector<std::uint8_t> staged_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The process's mask cleared while staging, so the modes seen are the ones asked for.
class StagingWithoutUmask {
 public:
  // umask() sets the new mask and returns the previous one, so a single call both clears the mask
  // and saves what the destructor puts back. The mask belongs to the process, so files made by
  // other threads meanwhile are affected too.
  StagingWithoutUmask() : old_(::umask(0)) {}
  ~StagingWithoutUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// --- staging ------------------------------------------------------------------------

TEST(StageLocalPackageChunk, KeepsOnlySafeCharactersOfTheUploadId) {
  TempDir dir("tavo-stage");
  // Spaces, slashes, dots and "!" are dropped rather than replaced, so "a b/../c!" becomes "abc"
  // and the "/../" in it can no longer climb out of the uploads folder.
  const auto staged = stage_local_package_chunk(dir.path(), "a b/../c!", "app.apk", staged_bytes("x"), true);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, dir.path() / "uploads" / "abc" / "app.apk");
  EXPECT_EQ(slurp(*staged), "x");
  // Each of these ids has nothing left after filtering: the first is empty, the second is
  // punctuation only, and the third is a letter outside ASCII. An empty id would otherwise name
  // the uploads folder itself.
  for (std::string_view id : {"", "../!/.", "\xc3\x9c"}) {
    SCOPED_TRACE(id);
    const auto refused = stage_local_package_chunk(dir.path(), id, "app.apk", staged_bytes("x"), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid upload_id");
  }
}

TEST(StageLocalPackageChunk, StagesTheSanitisedLastComponentOfTheFileName) {
  struct Case {
    std::string_view given, staged;
  };
  // Only "/" separates components, so a backslash is an ordinary unsafe character and becomes "_".
  // Each unsafe character gets its own "_": in "a;b$(c)`d`.apk" the pair "$(" gives two. "..." is
  // an ordinary name, while an empty last component, ".", ".." and bytes that are not UTF-8 fall
  // back to "package.apk".
  constexpr Case kCases[] = {
      {"Über app.apk", "_ber_app.apk"},  // one "_" per character, not per byte
      {"dl/sub/game-1_2.apk", "game-1_2.apk"},
      {"../../../etc/evil.apk", "evil.apk"},
      {"a;b$(c)`d`.apk", "a_b__c__d_.apk"},
      {"back\\slash.apk", "back_slash.apk"},
      {"...", "..."},
      {"", "package.apk"},
      {".", "package.apk"},
      {"..", "package.apk"},
      {"dir/", "package.apk"},
      {"a/..", "package.apk"},
      {"/", "package.apk"},
      {"bad\xff.apk", "package.apk"},
  };
  TempDir dir("tavo-stage");
  // Every case shares one upload id and several end at the same "package.apk"; staging with reset
  // set lets each start its file afresh.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    const auto staged = stage_local_package_chunk(dir.path(), "up1", c.given, staged_bytes("x"), true);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*staged, dir.path() / "uploads" / "up1" / c.staged);
    EXPECT_TRUE(fs::is_regular_file(*staged));
  }
}

TEST(StageLocalPackageChunk, AppendsUntilResetAndKeepsEverythingPrivate) {
  TempDir dir("tavo-stage");
  // Under a mask of 077 a file asked for with 0666 would still appear as 0600, and the mode checks
  // below would pass by accident.
  StagingWithoutUmask no_mask;
  const auto first = stage_local_package_chunk(dir.path(), "u", "p.apk", staged_bytes("AB"), true);
  ASSERT_TRUE(first) << first.error();
  // Without reset the bytes go to the end of the existing file: "AB" then "CD" reads "ABCD". The
  // next call, with reset, drops all four bytes before writing "AB".
  ASSERT_TRUE(stage_local_package_chunk(dir.path(), "u", "p.apk", staged_bytes("CD"), false));
  EXPECT_EQ(slurp(*first), "ABCD");
  ASSERT_TRUE(stage_local_package_chunk(dir.path(), "u", "p.apk", staged_bytes("AB"), true));
  EXPECT_EQ(slurp(*first), "AB");
  ASSERT_TRUE(stage_local_package_chunk(dir.path(), "u", "p.apk", {}, false));
  EXPECT_EQ(slurp(*first), "AB") << "an empty chunk changes nothing";

  EXPECT_EQ(mode_of(dir.path() / "uploads"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "uploads" / "u"), 0700u);
  EXPECT_EQ(mode_of(*first), 0600u);
}

TEST(StageLocalPackageChunk, AnswersTheSystemsTextWhenTheFolderCannotBeMade) {
  TempDir dir("tavo-stage");
  // A regular file already holds the name "uploads", so making the folder fails with EEXIST, which
  // is 17 on Linux. The caller gets that text, and no path.
  put_file(dir.path() / "uploads", "a file where the folder belongs");
  const auto refused = stage_local_package_chunk(dir.path(), "u", "p.apk", staged_bytes("x"), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
}

TEST(StageLocalPackageChunk, NeverWritesThroughALinkInTheStagingArea) {
  TempDir dir("tavo-stage");
  put_file(dir.path() / "victim", "keep");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "data");
  // The link leads to a real directory, so a check that followed it would be satisfied. The call
  // must refuse it just as it refuses a plain file of that name.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "data" / "uploads");
  const auto linked = stage_local_package_chunk(dir.path() / "data", "u", "p.apk", staged_bytes("x"), true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "File exists (os error 17)");
  // Nothing may be created on the far side before the refusal, not even the folder for upload "u".
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));

  // Staging another file first makes uploads/u a genuine folder, so that the link planted next is
  // the last component of the path and the only thing wrong with it.
  ASSERT_TRUE(stage_local_package_chunk(dir.path(), "u", "other.apk", staged_bytes("x"), true));
  fs::create_symlink(dir.path() / "victim", dir.path() / "uploads" / "u" / "p.apk");
  const auto refused = stage_local_package_chunk(dir.path(), "u", "p.apk", staged_bytes("evil"), true);
  ASSERT_FALSE(refused);
  // ELOOP is what Linux answers when a file is opened with O_NOFOLLOW and its last component is a
  // link. There is no loop here: the single link resolves to "victim", which a followed open with
  // reset would have overwritten.
  EXPECT_EQ(refused.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slurp(dir.path() / "victim"), "keep");
}

// --- removing staged uploads --------------------------------------------------------

TEST(RemoveStagedUpload, RemovesOnlyTheUploadFolderThatHoldsThePath) {
  TempDir dir("tavo-stage");
  const auto a = stage_local_package_chunk(dir.path(), "a", "p.apk", staged_bytes("x"), true);
  const auto b = stage_local_package_chunk(dir.path(), "b", "p.apk", staged_bytes("x"), true);
  ASSERT_TRUE(a && b);
  // The path names the package file, but the whole folder uploads/a goes with it. The result tells
  // whether something was removed, which is why the same path gives false the second time.
  EXPECT_TRUE(remove_staged_upload(dir.path(), *a));
  EXPECT_FALSE(fs::exists(dir.path() / "uploads" / "a"));
  EXPECT_TRUE(fs::exists(*b)) << "another upload stays";
  EXPECT_FALSE(remove_staged_upload(dir.path(), *a)) << "already gone";
  EXPECT_TRUE(remove_staged_upload(dir.path(), dir.path() / "uploads" / "b")) << "the folder itself";
  // The uploads folder stays even after its last upload has been removed.
  EXPECT_TRUE(fs::is_directory(dir.path() / "uploads"));
}

TEST(RemoveStagedUpload, LeavesEverythingOutsideTheUploadsFolder) {
  TempDir dir("tavo-stage");
  const fs::path data = dir.path() / "data";
  // The data folder does not exist yet, so staging has to create it as well as uploads/a beneath
  // it.
  ASSERT_TRUE(stage_local_package_chunk(data, "a", "p.apk", staged_bytes("x"), true));
  put_file(data / "opened.apk", "user's own package");
  put_file(dir.path() / "outside" / "x.apk", "x");
  fs::create_symlink(dir.path() / "outside", data / "uploads" / "link");
  // The second path begins with the uploads folder as text but resolves to the user's package
  // beside it. The uploads folder itself, also when spelled with ".", is refused because removing
  // it would take every upload along.
  const fs::path kept[] = {
      data / "opened.apk",
      data / "uploads" / ".." / "opened.apk",
      data / "uploads",
      data / "uploads" / ".",
      data / "uploads" / "link" / "x.apk",  // resolves outside
      dir.path() / "outside",
  };
  for (const auto& p : kept) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(remove_staged_upload(data, p));
  }
  // A false answer does not prove that nothing was deleted, so the files are looked up on disk as
  // well.
  EXPECT_TRUE(fs::exists(data / "opened.apk"));
  EXPECT_TRUE(fs::exists(data / "uploads" / "a" / "p.apk"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "x.apk"));
}

TEST(ClearStagedUploads, EmptiesTheStagingAreaButNotWhatALinkPointsTo) {
  TempDir dir("tavo-stage");
  clear_staged_uploads(dir.path());  // nothing there: nothing happens
  ASSERT_TRUE(stage_local_package_chunk(dir.path(), "a", "p.apk", staged_bytes("x"), true));
  clear_staged_uploads(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "uploads"));

  put_file(dir.path() / "elsewhere" / "keep.txt", "keep");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "uploads");
  clear_staged_uploads(dir.path());
  // symlink_status looks at the link itself. The link has to be gone, while the folder it led to
  // keeps its file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "uploads")));
  EXPECT_EQ(slurp(dir.path() / "elsewhere" / "keep.txt"), "keep");
}

// --- the browse folder --------------------------------------------------------------

class BrowseDir : public ::testing::Test {
 protected:
  Result<fs::path> resolve(std::optional<std::string_view> text) {
    return resolve_local_browse_dir_from(text, home_, data_);
  }
  fs::path base() const { return home_ / "Documents"; }

  // Members are initialised in the order they are declared, and the two paths below are built from
  // this directory, so it has to stay first. Neither folder is created here; tests that need one
  // missing or blocked rely on that.
  TempDir dir_{"tavo-browse"};
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = dir_.path() / "data";
};

TEST_F(BrowseDir, NamedFoldersFallBackToTheBase) {
  // Text is trimmed before it is compared, so blanks count as no text and " @home " is the
  // keyword. "@desktop" gives the base here only because no Desktop folder exists yet.
  const std::optional<std::string_view> kBase[] = {std::nullopt, "", " \t\n", "@home", " @home ", "@desktop"};
  for (const auto& text : kBase) {
    SCOPED_TRACE(text.value_or("<none>"));
    EXPECT_EQ(resolve(text), base());
  }
  // None of the texts above asks for Downloads, yet resolving them has already created it inside
  // the base.
  EXPECT_TRUE(fs::is_directory(base() / "Downloads")) << "made on demand";
  EXPECT_EQ(resolve("@downloads"), base() / "Downloads");
  // A plain name is resolved against the canonical base, whereas keywords give the base as it was
  // spelled. The expected value has to be canonical too, or it would differ wherever the temporary
  // directory is reached through a link.
  EXPECT_EQ(resolve("@Desktop"), fs::canonical(base()) / "@Desktop") << "keywords are exact: a plain name";

  // Once the folder exists the keyword leads to it, unlike the fallback to the base seen above.
  fs::create_directories(base() / "Desktop");
  EXPECT_EQ(resolve("@desktop"), base() / "Desktop");
  fs::remove(base() / "Downloads");
  EXPECT_EQ(resolve("@downloads"), base() / "Downloads") << "made again";
  fs::remove(base() / "Downloads");
  // A file with that name cannot be turned into a folder, so the keyword falls back to the base
  // instead of failing.
  put_file(base() / "Downloads", "a file, not a folder");
  EXPECT_EQ(resolve("@downloads"), base());
}

TEST_F(BrowseDir, TheBaseLivesInTheDataDirectoryWithoutAUsableHome) {
  EXPECT_EQ(resolve_local_browse_dir_from(std::nullopt, std::nullopt, data_), data_ / "Documents");
  EXPECT_TRUE(fs::is_directory(data_ / "Documents" / "Downloads"));
  // A home whose "Documents" is a file counts as unusable, and the base moves to the data
  // directory.
  put_file(home_ / "Documents", "a file, not a folder");
  EXPECT_EQ(resolve("@home"), data_ / "Documents");
  EXPECT_EQ(resolve("sub"), fs::canonical(data_ / "Documents") / "sub") << "confined to that base then";
  // With the base moved, the home folder lies outside it, so its absolute path is refused like any
  // other outside path.
  EXPECT_FALSE(resolve(home_.string()));
}

TEST_F(BrowseDir, OtherTextsResolveInsideTheBase) {
  fs::create_directories(base() / "sub" / "inner");
  // canonical() fails on a path that does not exist, so the folders have to be made before this
  // line.
  const fs::path root = fs::canonical(base());
  struct Case {
    std::string text;
    fs::path want;
  };
  const Case cases[] = {
      {"sub", root / "sub"},
      {"  sub/inner  ", root / "sub" / "inner"},
      {"sub/../sub/./inner", root / "sub" / "inner"},
      {"new/deeper", root / "new" / "deeper"},  // not there yet: a later listing says so
      {"sub/..", root},
      {base().string(), root},
      {(base() / "sub").string(), root / "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = resolve(c.text);
    ASSERT_TRUE(got) << got.error();
    // Both sides are normalised so that only the place named is compared, not its spelling, for
    // instance a remaining "..".
    EXPECT_EQ(fs::path(*got).lexically_normal(), c.want.lexically_normal());
  }
}

TEST_F(BrowseDir, RefusesEveryWayOutOfTheBase) {
  fs::create_directories(base() / "sub");
  put_file(dir_.path() / "outside" / "secret.txt", "secret");
  fs::create_symlink(dir_.path() / "outside", base() / "link");
  // A relative link target starts from the folder holding the link, home/Documents/sub. Three
  // steps up lead through Documents and home to the temporary directory, so the target is its
  // outside/secret.txt.
  fs::create_symlink("../../../outside/secret.txt", base() / "sub" / "file-link");
  // "../Documents-other" begins with the same characters as the base, so comparing plain string
  // prefixes would let it through. "new/../../x" goes through a folder that does not exist, which
  // the file system cannot resolve. The last text needs its length of 17 spelled out, because a
  // plain literal would end at the NUL and leave the harmless "sub".
  const std::string kRefused[] = {
      "..",
      "../x",
      "../Documents-other",
      "sub/../../x",
      "new/../../x",
      "/etc",
      "/",
      dir_.path().string(),
      (dir_.path() / "outside").string(),
      "link",
      "link/secret.txt",
      "sub/file-link",
      std::string("sub\0/../../../etc", 17),
  };
  for (const auto& text : kRefused) {
    SCOPED_TRACE(text);
    const auto got = resolve(text);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(error_code(got.error()), "PATH_TRAVERSAL_FORBIDDEN");
    // The message quotes the text exactly as it was given, in escaped form, so even the one with a
    // NUL can be read in it.
    EXPECT_NE(got.error().find(json::quoted_debug(text)), std::string::npos) << got.error();
  }
}

TEST_F(BrowseDir, ABaseReachedThroughALinkStillServesItsOwnFolders) {
  fs::create_directories(dir_.path() / "real-docs" / "sub");
  fs::create_directories(home_);
  // The base resolves to real-docs, which lies outside home. Containment therefore has to be
  // judged against the resolved base, or every folder below it would look like an escape.
  fs::create_symlink(dir_.path() / "real-docs", base());
  const auto got = resolve("sub");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, fs::canonical(dir_.path() / "real-docs" / "sub"));
  // Seen from real-docs, "../home" is a folder that exists, so this is refused for leaving the
  // base and not for being missing.
  EXPECT_FALSE(resolve("../home"));
}

// --- commands over the state ---------------------------------------------------------

class LocalFileCommands : public test::ConnectedStateFixture {
 protected:
  // The base fixture has to run first, since the caller is built on the state it prepares. The
  // optional puts off building the caller until then.
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    call_.emplace(state_);
  }
  std::optional<test::CommandCaller> call_;
};

TEST_F(LocalFileCommands, StagesChunksSentAsByteArrays) {
  const std::string want = (state_->data_dir / "uploads" / "u1" / "_ber_app.apk").string();
  EXPECT_EQ((*call_)("stage_local_package_chunk",
                     R"({"uploadId":"u1","fileName":"\u00dcber app.apk","chunk":[65,66],"reset":true})"),
            boost::json::serialize(boost::json::value(want)));
  // Bytes 0 and 255 show that the chunk is carried as raw bytes: neither a NUL nor a byte that is
  // invalid in UTF-8 may end or alter it.
  EXPECT_EQ((*call_)("stage_local_package_chunk",
                     R"({"uploadId":"u1","fileName":"\u00dcber app.apk","chunk":[0,255],"reset":false})"),
            boost::json::serialize(boost::json::value(want)));
  // The length of 4 is given because the expected bytes contain a NUL, where a string made from
  // the bare literal would stop.
  EXPECT_EQ(slurp(want), std::string("AB\0\xff", 4));
  EXPECT_EQ((*call_)("stage_local_package_chunk", R"({"uploadId":"!!","fileName":"a.apk","chunk":[],"reset":true})"),
            "ERR invalid upload_id");
}

TEST_F(LocalFileCommands, PendingHandOverIsTakenOnce) {
  proto::url::RemoteAppLaunchUri link{.host = "dev-1", .target = "t1", .package_name = "com.example.game"};
  link.title = "Game";
  link.addr = "10.0.0.2:17582";
  state_->pending_hand_over.replace_launch_uri(link);
  state_->pending_hand_over.append_package_paths({"/tmp/a.apk", "/tmp/b b.apk"});

  // The orientation was never set and comes out as null, and "standalone" is true without the test
  // setting it.
  EXPECT_EQ((*call_)("take_pending_launch_uri"),
            R"({"host":"dev-1","target":"t1","package_name":"com.example.game","orientation":null,)"
            R"("standalone":true,"title":"Game","addr":"10.0.0.2:17582"})");
  // Taking empties the slot. A single value then reads as null, while the list of package paths
  // reads as an empty array.
  EXPECT_EQ((*call_)("take_pending_launch_uri"), "null");
  EXPECT_EQ((*call_)("take_pending_package_paths"), R"(["/tmp/a.apk","/tmp/b b.apk"])");
  EXPECT_EQ((*call_)("take_pending_package_paths"), "[]");

  EXPECT_EQ((*call_)("take_pending_qr_login_uri"), "null");
  // The quote in the name has to come back escaped, or the answer would not be valid JSON.
  state_->pending_hand_over.replace_qr_login_uri(R"(tavoremote://qrlogin?id=q1&dev=d&name=A"B)");
  EXPECT_EQ((*call_)("take_pending_qr_login_uri"), R"("tavoremote://qrlogin?id=q1&dev=d&name=A\"B")");
  EXPECT_EQ((*call_)("take_pending_qr_login_uri"), "null");
}

// HOME, changed for one test and put back.
class BrowseHomeEnv {
 public:
  explicit BrowseHomeEnv(const char* value) {
    // The value is copied into a string before HOME is changed, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* h = std::getenv("HOME")) saved_ = h;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~BrowseHomeEnv() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // A copy would restore HOME a second time, possibly after another guard had changed it.
  BrowseHomeEnv(const BrowseHomeEnv&) = delete;
  BrowseHomeEnv& operator=(const BrowseHomeEnv&) = delete;

 private:
  // Empty when HOME was not set at all, in which case the destructor unsets it again; an empty
  // HOME is kept apart as an empty string.
  std::optional<std::string> saved_;
};

TEST_F(LocalFileCommands, TheBrowseBaseFollowsHome) {
  const fs::path home = dir_.path() / "user-home";
  {
    BrowseHomeEnv set(home.c_str());
    EXPECT_EQ(resolve_local_browse_dir("@home", state_->data_dir), home / "Documents");
  }
  // An unset HOME and an empty one must both lead to the data directory. The cast gives both list
  // elements the type const char*, without which the braced list has no common type to deduce.
  for (const char* unusable : {static_cast<const char*>(nullptr), ""}) {
    BrowseHomeEnv unset(unusable);
    EXPECT_EQ(resolve_local_browse_dir(std::nullopt, state_->data_dir), state_->data_dir / "Documents");
  }
}

}  // namespace
}  // namespace tavo::app::commands
