#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  test::TempDir tmp_{"tavo-atomic"};
  const fs::path& dir_ = tmp_.path();
};

using test::mode_of;
using test::slurp;

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTemporaryFiles) {
  const auto path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  ASSERT_TRUE(write_file_atomic(path, std::string(100000, 'x')));
  EXPECT_EQ(slurp(path), std::string(100000, 'x'));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, SecretsGetOwnerOnlyModeAndStaleTempFilesAreNeverReused) {
  const auto path = dir_ / "key";
  const auto stale = dir_ / (".key.tmp." + std::to_string(::getpid()) + ".1");
  { std::ofstream(stale) << "stale"; }
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(path, "secret", {.owner_only = true}));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(slurp(path), "secret");
  EXPECT_EQ(slurp(stale), "stale");  // left alone, not written through

  // The vault's forms: mode 0600 over a wider file, parents created, no temp file left.
  const auto nested = dir_ / "a" / "b" / "hosts.json";
  ASSERT_TRUE(atomic_write_string(nested, "[]"));
  ::chmod(nested.c_str(), 0644);
  ASSERT_TRUE(atomic_write_string(nested, "[1]"));
  EXPECT_EQ(mode_of(nested), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);  // folders made for secrets are the owner's alone
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  ASSERT_TRUE(write_atomic_private_text(dir_ / "c" / "pins.json", "{}"));
  EXPECT_EQ(mode_of(dir_ / "c" / "pins.json"), 0600u);
  for (const auto& dir : {dir_ / "a" / "b", dir_ / "c"})
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, VaultFormsNameTheFailedStep) {
  // A parent that is a file cannot be created.
  { std::ofstream(dir_ / "plain") << "x"; }
  auto parent = atomic_write_string(dir_ / "plain" / "f", "x");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error(), "failed to create parent directory " + (dir_ / "plain").string() +
                                ": Not a directory");

  // Both renames fail over a non-empty directory: both reasons, no temp file left.
  fs::create_directories(dir_ / "occupied" / "child");
  auto replace = atomic_write_string(dir_ / "occupied", "x");
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error(), "failed to replace " + (dir_ / "occupied").string() +
                                 ": Is a directory / Is a directory");
  auto bare = write_atomic_private_text(dir_ / "occupied", "x");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 2);

  // An unwritable folder: the temporary file cannot be created.
  if (::geteuid() != 0) {
    fs::create_directories(dir_ / "ro");
    ::chmod((dir_ / "ro").c_str(), 0500);
    auto create = atomic_write_string(dir_ / "ro" / "f", "x");
    ASSERT_FALSE(create);
    EXPECT_TRUE(create.error().starts_with("failed to create temp file " +
                                           (dir_ / "ro" / ".f.tmp.").string()))
        << create.error();
    EXPECT_TRUE(create.error().ends_with(": Permission denied")) << create.error();
    ::chmod((dir_ / "ro").c_str(), 0700);
  }
}

TEST_F(AtomicFile, DamagedFilesAreKeptAsideWithTheirMode) {
  const auto path = dir_ / "pins.json";
  { std::ofstream(path) << "first"; }
  ::chmod(path.c_str(), 0640);
  auto kept = keep_damaged_file_aside(path, 1700000000123, "test");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->filename(), "pins.json.damaged-1700000000123");
  EXPECT_EQ(mode_of(*kept), 0640u);
  EXPECT_FALSE(fs::exists(path));

  // A second damaged copy in the same millisecond does not overwrite the first.
  { std::ofstream(path) << "second"; }
  auto again = keep_damaged_file_aside(path, 1700000000123, "test");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->filename(), "pins.json.damaged-1700000000123-1");
  EXPECT_EQ(slurp(*kept), "first");
  EXPECT_EQ(slurp(*again), "second");
  EXPECT_FALSE(keep_damaged_file_aside(path, 1, "gone"));
}

TEST_F(AtomicFile, FailureLeavesTheOldFileUntouched) {
  const auto path = dir_ / "missing-dir" / "f";
  auto r = write_file_atomic(path, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), "IO_ERROR");

  // Renaming over a directory fails after the temp file was written: it must be cleaned.
  fs::create_directories(dir_ / "occupied" / "child");
  auto r2 = write_file_atomic(dir_ / "occupied", "x");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(fs::is_directory(dir_ / "occupied"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, ReadIsBoundedBySize) {
  const auto path = dir_ / "f";
  ASSERT_TRUE(write_file_atomic(path, std::string(1000, 'a')));
  EXPECT_EQ(read_file_limited(path, 1000).value(), std::string(1000, 'a'));
  EXPECT_EQ(error_code(read_file_limited(path, 999).error()), "TOO_LARGE");
  EXPECT_EQ(error_code(read_file_limited(dir_ / "none", 10).error()), "IO_ERROR");

  // Missing is no value; present but unreadable (here: a folder) is an error.
  auto missing = read_file_if_exists(dir_ / "none", 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(read_file_if_exists(path, 1000).value().value(), std::string(1000, 'a'));
  fs::create_directories(dir_ / "folder");
  auto folder = read_file_if_exists(dir_ / "folder", 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(error_code(folder.error()), "IO_ERROR");
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// The cause of a failed save, as a user reads it: the folder named, no system jargon for
// the common faults.
TEST(SaveFailure, NamesTheFolderAndTheCause) {
  const struct {
    int err;
    std::string_view cause;
  } cases[] = {
      {ENOSPC, "no space left on the disk of /d/x"},
      {EDQUOT, "the disk quota of /d/x is used up"},
      {EROFS, "/d/x is on a read-only disk"},
      {EACCES, "this user may not write in /d/x"},
      {EPERM, "this user may not write in /d/x"},
      {ENOENT, "/d/x does not exist"},
      {ENOTDIR, "/d/x is not a folder"},
      {EIO, "Input/output error (/d/x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(write_failure_cause("/d/x", c.err), c.cause);
    EXPECT_EQ(save_failure_text("/d/x/s.json", c.err), "SAVE_FAILED: /d/x/s.json was not saved: " + std::string(c.cause));
  }
  EXPECT_EQ(save_failure_text("s.json", ENOSPC), "SAVE_FAILED: s.json was not saved: no space left on the disk of .");
}

TEST_F(AtomicFile, SavingAPrivateFileSaysWhyItFailedAndKeepsTheOldOne) {
  const auto path = dir_ / "new" / "settings.json";
  ASSERT_TRUE(save_private_file(path, "one"));
  EXPECT_EQ(slurp(path), "one");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);

  // A folder where the file should go: both renames fail, the folder and nothing else stays.
  fs::create_directories(dir_ / "occupied" / "child");
  auto occupied = save_private_file(dir_ / "occupied", "x");
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error(), "SAVE_FAILED: " + (dir_ / "occupied").string() + " was not saved: Is a directory (" +
                                  dir_.string() + ")");
  // A file where its folder should be.
  { std::ofstream(dir_ / "plain") << "x"; }
  auto under_file = save_private_file(dir_ / "plain" / "f", "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "SAVE_FAILED: " + (dir_ / "plain" / "f").string() + " was not saved: " +
                                    (dir_ / "plain").string() + " is not a folder");
  EXPECT_EQ(slurp(path), "one");
  EXPECT_EQ(tmp_.names(), (std::vector<std::string>{"new", "occupied", "plain"}));
}

// The folders of the data directory are the owner's, also when something made them wider.
TEST_F(AtomicFile, PrivateFoldersAreMadeAndNarrowed) {
  make_private_folder(dir_ / "a" / "b");
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  fs::create_directories(dir_ / "wide");
  ::chmod((dir_ / "wide").c_str(), 0755);
  make_private_folder(dir_ / "wide");
  EXPECT_EQ(mode_of(dir_ / "wide"), 0700u);
}

// What was kept aside is remembered by folder, for the start to say and the page to show.
TEST_F(AtomicFile, FilesKeptAsideAreListedByTheirFolder) {
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "two");
  { std::ofstream(dir_ / "one" / "a.json") << "{"; }
  { std::ofstream(dir_ / "two" / "b.json") << "["; }
  ASSERT_TRUE(keep_damaged_file_aside(dir_ / "one" / "a.json", 5, "EOF while parsing"));
  ASSERT_TRUE(keep_damaged_file_aside(dir_ / "two" / "b.json", 6, "not a list"));
  const auto one = kept_aside_files(dir_ / "one");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].path, dir_ / "one" / "a.json");
  EXPECT_EQ(one[0].kept_as, dir_ / "one" / "a.json.damaged-5");
  EXPECT_EQ(one[0].reason, "EOF while parsing");
  EXPECT_EQ(kept_aside_files(dir_ / "two").size(), 1u);
  EXPECT_TRUE(kept_aside_files(dir_).empty());
}

}  // namespace
}  // namespace tavo
