#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tavo {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavo-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTemporaryFiles) {
  const auto path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  ASSERT_TRUE(write_file_atomic(path, std::string(100000, 'x')));
  EXPECT_EQ(slurp(path), std::string(100000, 'x'));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, SecretsGetOwnerOnlyModeEvenOverAStaleTempFile) {
  const auto path = dir_ / "key";
  { std::ofstream(dir_ / "key.tmp") << "stale"; }
  ::chmod((dir_ / "key.tmp").c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(path, "secret", {.owner_only = true, .temp_name = "key.tmp"}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path), "secret");
  EXPECT_FALSE(fs::exists(dir_ / "key.tmp"));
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
}

}  // namespace
}  // namespace tavo
