/*
 * Checks the naming and hashing rules for uploads on plain strings, then runs the cache pruning on
 * real files in temporary directories. The pruning tests create entries with a 64-character stem,
 * set their size, mode and age, and pass the path to treat as just placed to
 * prune_generic_file_staging_cache. What is left on disk is the result. Timestamps are set last,
 * since writing or resizing a file would make it look new.
 */
#include "remote/server/upload_rules.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "remote/server/path_fixture.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;

TEST(UploadRules, IdsKindsExtensionsAndHashes) {
  // 64 characters is the longest id accepted; one more is refused below.
  EXPECT_TRUE(is_safe_upload_id(std::string(64, 'a')));
  EXPECT_TRUE(is_safe_upload_id("Up-1_z"));
  for (std::string_view bad : {std::string_view(""), std::string_view("a.b"), std::string_view("a b"),
                               std::string_view("ä"), std::string_view("../x"), std::string_view("a/b")})
    EXPECT_FALSE(is_safe_upload_id(bad)) << bad;
  EXPECT_FALSE(is_safe_upload_id(std::string(65, 'a')));

  EXPECT_TRUE(is_generic_file_transfer(std::string(" FILE ")));
  EXPECT_FALSE(is_generic_file_transfer(std::string("zip")));
  EXPECT_FALSE(is_generic_file_transfer(std::nullopt));
  // A blank kind falls back to "package", so it does not count as a generic file.
  EXPECT_EQ(normalize_transfer_kind(std::string("  ")), "package");

  struct Ext {
    std::string_view name;
    bool generic;
    std::string_view ext;
  };
  // Generic names keep the case of their extension but lose everything except ASCII letters and
  // digits, and are cut at 12 characters: "my-very_long_extension" becomes "myverylongex". When
  // nothing usable is left, as with "notes." or the lone byte 0xFF, the result is "bin". A dot in
  // a directory name does not count. For packages only "apks" survives, in lower case; the other
  // names give "apk".
  constexpr Ext kExt[] = {
      {"report.PDF", true, "PDF"},          {"archive.tar.gz", true, "gz"},
      {"notes", true, "bin"},               {"notes.", true, "bin"},
      {".profile", true, "bin"},            {"x.my-very_long_extension", true, "myverylongex"},
      {"dir.d/file", true, "bin"},          {"a/b.c/..", true, "bin"},
      {"x.t\xC3\xA4r", true, "tr"},         {"x.\xFF", true, "bin"},
      {"Game.APKS", false, "apks"},         {"game.xapk", false, "apk"},
      {"game", false, "apk"},               {"evil/../../x.sh", true, "sh"},
  };
  for (const auto& e : kExt) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(staging_extension(e.name, e.generic), e.ext);
  }

  const std::string hex(64, 'a');
  EXPECT_EQ(normalize_sha256(std::string(64, 'A')), hex);
  std::string spaced;
  // Gives 64 hex digits and 32 colons, one of them trailing; separators and outer blanks must not
  // count towards the length.
  for (int i = 0; i < 32; ++i) spaced += "AA:";
  EXPECT_EQ(normalize_sha256(" " + spaced + " "), hex);
  EXPECT_FALSE(normalize_sha256(std::string(63, 'a')).has_value());
  EXPECT_FALSE(normalize_sha256(std::string(65, 'a')).has_value());
  EXPECT_FALSE(normalize_sha256("xyz").has_value());
}

// A cache entry as the host makes it (0600), `age_s` seconds old.
void make_file(const fs::path& p, std::size_t size, int age_s) {
  test::put_file(p, std::string(size, 'x'));
  // The mode matters: pruning drops a generic entry that is wider than this, whatever its age.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= age_s;
  tv[1] = tv[0];
  ::utimes(p.c_str(), tv);
}

TEST(UploadRules, PruningKeepsTheNewFileAndTheNewestOthers) {
  tavo::test::TempDir dir("tavo-prune");
  auto h = [&](char c, std::string_view ext) { return dir / (std::string(64, c) + "." + std::string(ext)); };
  make_file(h('1', "bin"), 10, 500);
  make_file(h('2', "pdf"), 10, 400);
  make_file(h('3', "txt"), 10, 300);
  make_file(h('4', "tar.gz"), 10, 200);
  make_file(h('5', "bin"), 10, 100);
  make_file(h('6', "apk"), 10, 900);   // packages are never pruned
  make_file(h('7', "APKS"), 10, 900);
  make_file(h('8', "pkg"), 10, 900);
  // This stem and the next are not 64 characters long, so pruning must leave both files alone
  // despite their age.
  make_file(dir / ("part-x." + std::string("bin")), 10, 900);
  make_file(dir / "short.bin", 10, 900);
  make_file(h('9', "bin"), 10, 1000);  // the file just placed: kept although oldest
  // Of the six generic entries four stay: '9' because it was just placed, then '5', '4' and '3' as
  // the newest others. '2' and '1' go.
  prune_generic_file_staging_cache(dir.path(), h('9', "bin"));
  EXPECT_TRUE(fs::exists(h('9', "bin")));
  EXPECT_TRUE(fs::exists(h('5', "bin")));
  EXPECT_TRUE(fs::exists(h('4', "tar.gz")));
  EXPECT_TRUE(fs::exists(h('3', "txt")));
  EXPECT_FALSE(fs::exists(h('2', "pdf")));
  EXPECT_FALSE(fs::exists(h('1', "bin")));
  for (char c : {'6', '7', '8'}) EXPECT_TRUE(fs::exists(h(c, c == '6' ? "apk" : c == '7' ? "APKS" : "pkg")));
  EXPECT_TRUE(fs::exists(dir / "part-x.bin"));
  EXPECT_TRUE(fs::exists(dir / "short.bin"));
}

// An entry wider than 0600 (a second name an earlier version gave a file it placed) goes,
// while the file under its other name stays as it was.
TEST(UploadRules, PruningDropsEntriesThatAreNotPrivate) {
  tavo::test::TempDir dir("tavo-prune-modes");
  const auto placed = dir / "placed.txt";
  test::put_file(placed, "the user's file");
  fs::permissions(placed, fs::perms(0644), fs::perm_options::replace);
  const auto shared = dir / (std::string(64, 'a') + ".txt");
  // Both names share one inode, so the 0644 mode shows through this entry too. Removing it only
  // drops a name.
  fs::create_hard_link(placed, shared);
  const auto own = dir / (std::string(64, 'b') + ".txt");
  make_file(own, 10, 50);
  const auto package = dir / (std::string(64, 'c') + ".apk");
  test::put_file(package, "pkg");
  fs::permissions(package, fs::perms(0644), fs::perm_options::replace);
  prune_generic_file_staging_cache(dir.path(), own);
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(package)) << "packages are never touched";
  // Content and mode are checked because truncating or changing the mode through the shared inode
  // would damage this file as well.
  EXPECT_EQ(test::slurp(placed), "the user's file");
  EXPECT_EQ(fs::status(placed).permissions(), fs::perms(0644));
}

TEST(UploadRules, PruningBoundsTheBytes) {
  tavo::test::TempDir dir("tavo-prune-bytes");
  const auto big = dir / (std::string(64, 'b') + ".iso");
  const auto newer = dir / (std::string(64, 'c') + ".bin");
  const auto small = dir / (std::string(64, 'd') + ".bin");
  // Sparse files: the sizes count, the disk is not filled.
  auto sparse = [](const fs::path& p, std::uint64_t size, int age) {
    make_file(p, 0, age);
    // Resizing renews the modification time, so the age from make_file has to be set again
    // afterwards.
    fs::resize_file(p, size);
    timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= age;
    tv[1] = tv[0];
    ::utimes(p.c_str(), tv);
  };
  sparse(big, kGenericStagingCacheBytes + 1, 10);
  sparse(newer, 400u << 20, 20);
  sparse(small, 100u << 20, 30);
  // The oversized entry goes even though it is the one just placed, and its size is not charged to
  // the others: 400 and 100 MiB remain.
  prune_generic_file_staging_cache(dir.path(), big);
  EXPECT_FALSE(fs::exists(big));   // larger than the whole bound
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_TRUE(fs::exists(small));  // 500 MiB in all still fit
  const auto another = dir / (std::string(64, 'e') + ".bin");
  sparse(another, 200u << 20, 5);
  // The new 200 MiB count first. Adding 400 would pass the bound, so that entry goes, but the scan
  // continues and the older 100 MiB fit, for 300 in all.
  prune_generic_file_staging_cache(dir.path(), another);
  EXPECT_TRUE(fs::exists(another));
  EXPECT_FALSE(fs::exists(newer));  // 600 MiB would not fit; a later, smaller one may
  EXPECT_TRUE(fs::exists(small));
}

}  // namespace
}  // namespace tavo::remote::server
