/*
 * Checks a cache that keeps what was read from a file and calls the reader again only when the
 * file has changed. Each test passes get() a path and a lambda that counts its own calls, changes
 * something between two calls, and then compares the count and the value. A missing file, a failed
 * read, a second path and an explicit forget() are covered too.
 */
#include "base/file_stamp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "support/temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed by the end of the statement, before the
// cache looks again.
void write_in_place(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// As every writer of ours does: a new file renamed over the old one.
void replace(const fs::path& p, const std::string& text) {
  // The temporary file sits in the same directory, so the rename stays within one file system.
  const fs::path temp = p.string() + ".new";
  write_in_place(temp, text);
  fs::rename(temp, p);
}

// A file that cannot be opened also gives an empty string, so the readers below test for existence
// themselves.
std::string contents_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  const char* name;
  std::function<void(const fs::path&)> change;  // between two reads
  bool read_again;
};

TEST(StampedFileCache, ReadsAgainOnlyOnceTheFileChanged) {
  // "other" is as long as "first", so length alone cannot reveal the replacement.
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, false},
      {"looked at", [](const fs::path& p) { (void)contents_of(p); }, false},
      {"replaced with the same length", [](const fs::path& p) { replace(p, "other"); }, true},
      {"grown in place", [](const fs::path& p) { write_in_place(p, "first, longer"); }, true},
      {"removed", [](const fs::path& p) { fs::remove(p); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("tavo-stamp");
    const fs::path file = dir.path() / "f.txt";
    write_in_place(file, "first");
    StampedFileCache<std::string> cache;
    int reads = 0;
    auto read = [&] {
      ++reads;
      return fs::exists(file) ? contents_of(file) : std::string("(none)");
    };
    ASSERT_EQ(cache.get(file, read), "first");
    c.change(file);
    const std::string second = cache.get(file, read);
    EXPECT_EQ(reads, c.read_again ? 2 : 1);
    // This direct call raises reads too, from 2 to 3 after a change, so the count is taken afresh
    // below.
    EXPECT_EQ(second, read());  // what the file holds now
    // The second look is kept as well.
    const int before = reads;
    (void)cache.get(file, read);
    EXPECT_EQ(reads, before);
  }
}

TEST(StampedFileCache, AMissingFileIsKeptAsMissingUntilOneAppears) {
  test::TempDir dir("tavo-stamp");
  const fs::path file = dir.path() / "later.txt";
  StampedFileCache<std::string> cache;
  int reads = 0;
  auto read = [&] {
    ++reads;
    return fs::exists(file) ? contents_of(file) : std::string();
  };
  EXPECT_EQ(cache.get(file, read), "");
  EXPECT_EQ(cache.get(file, read), "");
  EXPECT_EQ(reads, 1);
  replace(file, "here");
  EXPECT_EQ(cache.get(file, read), "here");
  EXPECT_EQ(reads, 2);
}

TEST(StampedFileCache, AFailedReadIsNotKeptAndAnotherPathIsReadAnew) {
  test::TempDir dir("tavo-stamp");
  const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt";
  write_in_place(a, "a");
  write_in_place(b, "b");
  StampedFileCache<Result<std::string>> cache;
  int reads = 0;
  bool failing = true;
  // The path is copied into the returned reader, while reads and failing are shared by reference,
  // so clearing failing affects later reads.
  auto read = [&](const fs::path& p) {
    return [&, p]() -> Result<std::string> {
      ++reads;
      if (failing) return fail(std::string("IO_ERROR: refused"));
      return contents_of(p);
    };
  };
  EXPECT_FALSE(cache.get(a, read(a)));
  failing = false;
  EXPECT_EQ(cache.get(a, read(a)).value_or(""), "a");
  EXPECT_EQ(cache.get(b, read(b)).value_or(""), "b");
  // One failed and one good read of a, then one of b.
  EXPECT_EQ(reads, 3);
  cache.forget();
  EXPECT_EQ(cache.get(b, read(b)).value_or(""), "b");
  EXPECT_EQ(reads, 4);
}

}  // namespace
}  // namespace tavo
