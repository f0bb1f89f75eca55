// Digests of whole files: the bytes of every piece, the system's words on failure, and a
// descriptor's position left alone.

#include "base/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

TEST(FileDigest, HashesEveryByteOfTheFile) {
  test::TempDir dir("tavo-file-digest");
  struct Case {
    std::string name;
    std::string content;
  };
  // Sizes around the reading piece (1 MiB) catch a lost or repeated piece.
  const Case cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"one piece", pattern(1 << 20)},
      {"a piece and a bit", pattern((1 << 20) + 3)},
      {"three pieces less one byte", pattern(3 * (1 << 20) - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    std::ofstream(file, std::ios::binary) << c.content;
    const std::string want = hex_encode(sha256(c.content));
    EXPECT_EQ(sha256_file_hex(file), want);
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Hashed from offset 0 wherever the position is, and the position stays put.
    ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
    EXPECT_EQ(sha256_fd_hex(fd.get()), want);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
  }
  EXPECT_EQ(sha256_file_hex(dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileDigest, FailuresCarryTheSystemsText) {
  test::TempDir dir("tavo-file-digest");
  EXPECT_EQ(sha256_file_hex(dir.path()).error(), "Is a directory");
  EXPECT_EQ(sha256_file_hex(dir.path() / "missing").error(), "No such file or directory");
  EXPECT_EQ(sha256_fd_hex(-1).error(), "Bad file descriptor");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_EQ(sha256_fd_hex(read_end.get()).error(), "Illegal seek");
}

}  // namespace
}  // namespace tavo
