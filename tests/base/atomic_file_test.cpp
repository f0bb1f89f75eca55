#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(kept->filename(), "pins.json.bad-1700000000123");
  EXPECT_EQ(mode_of(*kept), 0640u);
  EXPECT_FALSE(fs::exists(path));

  // A second damaged copy in the same millisecond does not overwrite the first.
  { std::ofstream(path) << "second"; }
  auto again = keep_damaged_file_aside(path, 1700000000123, "test");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->filename(), "pins.json.bad-1700000000123-1");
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
