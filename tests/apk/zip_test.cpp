/*
 * Builds small archives with ZipBuilder or Python's zipfile, alters chosen bytes, and checks what
 * the two index classes make of them. Opening or parsing yields an index or an error about the
 * archive's structure; reading an entry from that index yields its bytes or an error about that
 * entry. Both puts the same bytes on disk and in memory, so one archive can be given to
 * ZipFileIndex and ZipSliceIndex and their answers compared. The byte offsets used for the
 * alterations follow the ZIP record layouts, with field positions counted from the start of each
 * record.
 */
#include "apk/zip.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.hpp"

namespace tavo::apk {
namespace {

using apk_test::Bytes;
using apk_test::ZipBuilder;

// Copies the bytes into a string, because callers pass temporaries whose storage is gone at the
// end of the statement.
std::string text_of(const EntryBytes& e) { return std::string(as_chars(e.bytes())); }

// Both kinds of index over the same archive bytes: a file and a buffer.
struct Both {
  apk_test::TempDir dir;
  Bytes bytes;
  std::filesystem::path path;
  // Members are initialized in declaration order: the folder must exist before the path is formed
  // in it, and both path and bytes before the file is written. The folder is destroyed last.
  explicit Both(Bytes b) : bytes(std::move(b)), path(dir / "a.zip") { apk_test::write_file(path, bytes); }
};

// Python's zipfile writes the archive; a small ZIP64 limit makes it use ZIP64 extra
// fields and end records even for small entries. The end record's 32-bit directory
// fields are then saturated, as in an archive past 4 GiB.
Bytes python_zip64_archive(const apk_test::TempDir& dir, std::string_view python) {
  const auto out = dir / "py.zip";
  const char* script = R"(
import sys, zipfile
zipfile.ZIP64_LIMIT = 16
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('stored.txt', b'stored bytes ' * 20, compress_type=zipfile.ZIP_STORED)
    z.writestr('dir/deflated.bin', bytes(range(256)) * 64, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('empty', b'', compress_type=zipfile.ZIP_STORED)
)";
  // With -c, Python puts the arguments after the script from sys.argv[1] on, so the script finds
  // the output path there.
  apk_test::run_peer({std::string(python), "-c", script, out.string()});
  Bytes zip = apk_test::read_file(out);
  // Saturate the 32-bit directory fields of the end record (its last 22 bytes: no comment).
  if (zip.size() >= 22) {
    // Offset 12 of the end record holds the directory's size and offset 16 its place. All ones in
    // them mean that the value is to be taken from the ZIP64 end record.
    apk_test::set32(zip, zip.size() - 22 + 12, 0xFFFFFFFF);
    apk_test::set32(zip, zip.size() - 22 + 16, 0xFFFFFFFF);
  }
  return zip;
}

TEST(Zip, ReadsZip64ArchivesWrittenByPython) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  apk_test::TempDir dir;
  Both a(python_zip64_archive(dir, python));
  auto file = ZipFileIndex::open(a.path);
  ASSERT_TRUE(file) << file.error().text();
  auto slice = ZipSliceIndex::parse(a.bytes);
  ASSERT_TRUE(slice) << slice.error().text();
  // The casts to the shared base give the list one element type, so both indexes pass through the
  // same checks.
  for (const ZipIndex* index : {static_cast<const ZipIndex*>(&*file), static_cast<const ZipIndex*>(&*slice)}) {
    ASSERT_EQ(index->entries().size(), 3u);
    EXPECT_EQ(index->entries()[1].name, "dir/deflated.bin");
    EXPECT_EQ(index->entries()[1].method, 8);
    EXPECT_EQ(index->entries()[1].uncompressed_size, 256u * 64);
    std::string stored;
    for (int i = 0; i < 20; ++i) stored += "stored bytes ";
    const auto s = index->read_entry_capped("stored.txt", 1 << 20);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(text_of(*s), stored);
    const auto d = index->read_by_index_capped(1, 1 << 20);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->size(), 256u * 64);
    // The content is 0 to 255 repeated, so byte 257 is the second byte of the second round, which
    // is 1.
    EXPECT_EQ(d->bytes()[257], 1);
    // A cap of zero still admits an entry of zero bytes: the cap is the largest size allowed.
    const auto e = index->read_entry_capped("empty", 0);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->size(), 0u);
  }
}

// A ZIP64 end record that lies before the last 65,685 bytes: a file index finds it
// through the locator; a buffer index looks only within the tail.
TEST(Zip, FindsAZip64EndRecordBeforeTheTailOnlyInFiles) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  apk_test::TempDir dir;
  Bytes zip = python_zip64_archive(dir, python);
  // Move the locator and end record away from the ZIP64 end record with filler, and give
  // the end record a full comment.
  const std::size_t eocd = zip.size() - 22;
  // The last 42 bytes are the 20-byte ZIP64 locator followed by the 22-byte end record. They move
  // together, since the locator is expected directly before the end record.
  const Bytes tail(zip.begin() + static_cast<std::ptrdiff_t>(eocd - 20), zip.end());
  zip.resize(eocd - 20);
  // The filler goes after the ZIP64 end record, which does not move, so the absolute offset stored
  // in the locator stays right.
  zip.insert(zip.end(), 300, 0);
  zip.insert(zip.end(), tail.begin(), tail.end());
  // The comment length is the record's last field and must be set while the record still ends the
  // buffer, before the comment is appended. The ZIP64 end record then ends 300 + 20 + 22 + 65,535
  // = 65,877 bytes before the end, outside the tail.
  apk_test::set16(zip, zip.size() - 2, 65535);
  zip.insert(zip.end(), 65535, 'c');
  Both a(zip);
  auto file = ZipFileIndex::open(a.path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->entries().size(), 3u);
  auto slice = ZipSliceIndex::parse(a.bytes);
  // The ordinary end record is found here, but its 32-bit fields are saturated and place the
  // directory beyond the buffer.
  ASSERT_FALSE(slice);
  EXPECT_EQ(slice.error().text(),
            "invalid ZIP/APK archive: central directory extends past end of archive");
}

TEST(Zip, EndRecordSearch) {
  const Bytes base = ZipBuilder().add("a", "x").build();
  struct Case {
    std::string_view what;
    std::function<Bytes()> make;
    // The empty archive also has 0 here but parses without an error, so the error text, not this
    // count, tells the two outcomes apart.
    std::size_t entries;  // 0 with an error
    std::string_view error;
  };
  const Case cases[] = {
      {"full comment", [] { return ZipBuilder().add("a", "x").build(std::string(65535, 'c')); }, 1, {}},
      {"more than 128 bytes after a full comment",
       [] {
         Bytes z = ZipBuilder().add("a", "x").build(std::string(65535, 'c'));
         // The record now starts 22 + 65,535 + 129 = 65,686 bytes before the end, one more than
         // the tail that is searched.
         z.insert(z.end(), 129, 0);
         return z;
       },
       0, "End-Of-Central-Directory signature not found"},
      {"bytes after the comment are tolerated",
       [&] {
         Bytes z = base;
         z.insert(z.end(), 100, 0);
         return z;
       },
       1, {}},
      {"a later end record whose comment runs past the file",
       [&] {
         Bytes z = base;
         // A second end record with a 1000-byte comment that is not there.
         z.insert(z.end(), base.end() - 22, base.end());
         // The new record is the last 22 bytes, so its comment length is the last two. A comment
         // of 1000 bytes cannot fit, so the search must pass over this record and accept the
         // earlier one, with its one entry.
         apk_test::set16(z, z.size() - 2, 1000);
         return z;
       },
       1, {}},
      {"empty archive", [] { return ZipBuilder().build(); }, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes z = c.make();
    auto index = ZipSliceIndex::parse(z);
    if (c.error.empty()) {
      ASSERT_TRUE(index) << index.error().text();
      EXPECT_EQ(index->entries().size(), c.entries);
    } else {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().detail, c.error);
    }
  }
}

TEST(Zip, LaterRecordOfTheSameNameWins) {
  const Bytes z = ZipBuilder().add("same", "first").add("other", "o").add("same", "second").build();
  auto index = ZipSliceIndex::parse(z);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries().size(), 3u);
  EXPECT_TRUE(index->contains("same"));
  // Names are matched by exact case.
  EXPECT_FALSE(index->contains("SAME"));
  EXPECT_EQ(text_of(*index->read_entry_capped("same", 100)), "second");
  // The earlier record stays in the list and can still be read by its index; just the lookup by
  // name prefers the later one.
  EXPECT_EQ(text_of(*index->read_by_index_capped(0, 100)), "first");
}

TEST(Zip, DamagedDirectoryKeepsTheEntriesBeforeTheDamage) {
  apk_test::ZipLayout lay;
  Bytes z = ZipBuilder().add("one", "1").add("two", "2").add("three", "3").build({}, &lay);
  // The third record's name length now runs past the directory: it and what follows go.
  const std::size_t third = lay.cd_offset + 2 * (46 + 3);
  // Offset 28 of a directory record holds the length of its name.
  apk_test::set16(z, third + 28, 0xFFFF);
  auto index = ZipSliceIndex::parse(z);
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_EQ(index->entries().size(), 2u);
  EXPECT_EQ(index->entries()[1].name, "two");
}

TEST(Zip, InflationStopsAtTheCap) {
  const Bytes data(1000, 'z');
  struct Case {
    std::string_view what;
    // Without a value the builder declares the true size, which is why the row with the refused
    // declaration reports 1000.
    std::optional<std::uint32_t> declared;
    std::uint64_t cap;
    std::string_view error;
  };
  // Two limits apply in turn: the declared size is compared with the cap before inflating, then
  // the real output is. With 10 declared and a cap of 999, the first check passes and the 1000
  // bytes of output fail the second. With a cap of 1000 the same entry is returned whole, so a
  // wrong declared size alone is no error.
  const Case cases[] = {
      {"exactly the cap", std::nullopt, 1000, {}},
      {"declared size lies low, output fits", 10, 1000, {}},
      {"declared size lies low, output past the cap", 10, 999,
       "decompressed entry 'd' exceeded safety cap (999)"},
      {"declared size over the cap", std::nullopt, 999,
       "entry 'd' uncompressed size (1000) exceeds safety cap (999)"},
      {"declared zero, output one byte past a zero cap", 0, 0,
       "decompressed entry 'd' exceeded safety cap (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipBuilder::Entry e{"d", data, true};
    e.declared_size = c.declared;
    const Bytes z = ZipBuilder().add(e).build();
    auto index = ZipSliceIndex::parse(z);
    ASSERT_TRUE(index);
    const auto r = index->read_entry_capped("d", c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->to_vector(), data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ApkInspectError::Kind::InvalidArchive);
      EXPECT_EQ(r.error().detail, c.error);
    }
  }
}

// A deflate bomb declared tiny: memory follows the output and stops at the cap.
TEST(Zip, DeflateBombIsRefused) {
  ZipBuilder::Entry e{"bomb", Bytes(64 << 20, 0), true};
  // A declared size of 1 passes the check made before inflating, so the refusal must come from
  // counting the output.
  e.declared_size = 1;
  const Bytes z = ZipBuilder().add(e).build();
  // Confirms the premise of the test: 64 MiB of zeros really did shrink to a small archive.
  ASSERT_LT(z.size(), 200'000u);
  auto index = ZipSliceIndex::parse(z);
  ASSERT_TRUE(index);
  const auto r = index->read_entry_capped("bomb", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "decompressed entry 'bomb' exceeded safety cap (1048576)");
}

// Damaged archives: each variant of a good archive gives its error, from a file and
// from memory. `read` names the entry read after opening (empty: opening fails).
TEST(Zip, DamagedVariants) {
  apk_test::ZipLayout lay;
  const Bytes text = apk_test::bytes_of(std::string(300, 'q') + "tail");
  const Bytes good = ZipBuilder().add("a.txt", "stored").add("b.txt", text, true).build({}, &lay);
  // The record of a.txt comes first in the directory and takes 46 fixed bytes plus its 5-letter
  // name.
  const std::size_t cd_b = lay.cd_offset + 46 + 5;  // directory record of b.txt
  const std::size_t local_b = lay.local_offsets[1];
  const std::size_t eocd = lay.eocd_offset;
  // A local header has 30 fixed bytes, and the 5-letter name follows it.
  const std::size_t payload_b = local_b + 30 + 5;
  // b.txt is the last entry, so its compressed data runs up to the start of the directory.
  const std::size_t payload_len = lay.cd_offset - payload_b;

  using Mutate = std::function<void(Bytes&)>;
  struct Case {
    std::string_view what;
    Mutate mutate;
    std::string_view read;  // entry read after opening; empty: opening fails
    std::string_view file_error;
    std::string_view memory_error;  // empty: same as the file's
  };
  // Rows with an empty read name must fail on opening; the others open and fail when b.txt is
  // read. Two error texts are given where the file and the buffer report different things for the
  // same damage. For example, a directory size one byte over 64 MiB meets the size limit in a
  // file, while a buffer reports that it extends past the end. The header placed 29 bytes before
  // the end is one byte too short for the 30 fixed bytes.
  const Case cases[] = {
      {"empty file", [](Bytes& z) { z.clear(); }, {}, "file shorter than 22-byte ZIP EOCD", {}},
      {"21 bytes", [](Bytes& z) { z.resize(21); }, {}, "file shorter than 22-byte ZIP EOCD", {}},
      {"end record cut off", [&](Bytes& z) { z.resize(eocd + 10); }, {},
       "End-Of-Central-Directory signature not found", {}},
      {"end signature wiped", [&](Bytes& z) { z[eocd] = 0; }, {},
       "End-Of-Central-Directory signature not found", {}},
      {"comment longer than the file", [&](Bytes& z) { apk_test::set16(z, eocd + 20, 5); }, {},
       "End-Of-Central-Directory signature not found", {}},
      {"directory past the end", [&](Bytes& z) { apk_test::set32(z, eocd + 16, 0x7FFFFFF0); }, {},
       "central directory extends past end of archive", {}},
      {"directory over 64 MiB", [&](Bytes& z) { apk_test::set32(z, eocd + 12, (64 << 20) + 1); }, {},
       "central directory exceeds 64 MiB limit", "central directory extends past end of archive"},
      {"directory place overflows",
       [&](Bytes& z) {
         // A ZIP64 end record whose offset plus size wraps around.
         Bytes z64;
         apk_test::put32(z64, 0x06064b50);
         // Padding the record to 40 bytes puts the next two values where a ZIP64 end record keeps
         // the directory's size and its offset.
         z64.resize(40, 0);
         apk_test::put64(z64, 16);
         // The offset is 2^64 - 5, and adding the size of 16 wraps around to 11, which would look
         // like a valid place if the sum were not checked.
         apk_test::put64(z64, ~std::uint64_t{0} - 4);
         // The ZIP64 record takes the place of the old end record, so this is the offset the
         // locator must give.
         const std::size_t at = eocd;
         // The end record is copied out before the buffer is cut, then appended again behind the
         // locator.
         Bytes end(z.begin() + static_cast<std::ptrdiff_t>(eocd), z.end());
         z.resize(eocd);
         z.insert(z.end(), z64.begin(), z64.end());
         // The locator is 20 bytes: signature, disk number 0, the 8-byte offset of the ZIP64
         // record and a disk count of 1.
         apk_test::put32(z, 0x07064b50);
         apk_test::put32(z, 0);
         apk_test::put64(z, at);
         apk_test::put32(z, 1);
         const std::size_t new_eocd = z.size();
         z.insert(z.end(), end.begin(), end.end());
         // Saturating both fields sends the reader to the ZIP64 record; with the old values it
         // would not need the wrapped offset.
         apk_test::set32(z, new_eocd + 12, 0xFFFFFFFF);
         apk_test::set32(z, new_eocd + 16, 0xFFFFFFFF);
       },
       {}, "central directory overflow", "central directory offset overflow"},
      {"local header signature", [&](Bytes& z) { z[local_b] = 'X'; }, "b.txt",
       "invalid local file header signature", {}},
      {"local header offset past the end", [&](Bytes& z) { apk_test::set32(z, cd_b + 42, 0x00FFFFFF); },
       "b.txt", "local header offset out of bounds", {}},
      {"local header at the very end", [&](Bytes& z) { apk_test::set32(z, cd_b + 42, static_cast<std::uint32_t>(z.size() - 29)); },
       "b.txt", "local header offset out of bounds", {}},
      {"payload past the end", [&](Bytes& z) { apk_test::set32(z, cd_b + 20, 0x00FFFFFF); }, "b.txt",
       "compressed payload truncated", {}},
      {"compressed size over its cap",
       [&](Bytes& z) { apk_test::set32(z, cd_b + 20, 0x7FFFFFFF); }, "b.txt",
       "entry 'b.txt' compressed size exceeds safety cap", "compressed payload truncated"},
      {"corrupt deflate stream",
       [&](Bytes& z) { std::fill_n(z.begin() + static_cast<std::ptrdiff_t>(payload_b), payload_len, 0xFF); },
       "b.txt", "deflate error in 'b.txt': corrupt deflate stream", {}},
      {"deflate stream cut short", [&](Bytes& z) { apk_test::set32(z, cd_b + 20, 2); }, "b.txt",
       "deflate error in 'b.txt': incomplete deflate stream", {}},
      {"unsupported method", [&](Bytes& z) { apk_test::set16(z, cd_b + 10, 12); }, "b.txt",
       "unsupported ZIP compression method 12 in 'b.txt'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row alters its own copy, so damage does not add up from row to row.
    Bytes z = good;
    c.mutate(z);
    Both a(z);
    const std::string_view memory_error = c.memory_error.empty() ? c.file_error : c.memory_error;
    auto file = ZipFileIndex::open(a.path);
    auto slice = ZipSliceIndex::parse(a.bytes);
    if (c.read.empty()) {
      ASSERT_FALSE(file);
      // text() puts a general prefix before the message, while detail, compared further down,
      // holds the message alone.
      EXPECT_EQ(file.error().text(), "invalid ZIP/APK archive: " + std::string(c.file_error));
      ASSERT_FALSE(slice);
      EXPECT_EQ(slice.error().text(), "invalid ZIP/APK archive: " + std::string(memory_error));
      continue;
    }
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(slice) << slice.error().text();
    // The cap of 1 MiB is far above the 304 bytes of b.txt, so the failure comes from the damage
    // and not from the output limit.
    const auto from_file = file->read_entry_capped(c.read, 1 << 20);
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error().detail, c.file_error);
    const auto from_memory = slice->read_entry_capped(c.read, 1 << 20);
    ASSERT_FALSE(from_memory);
    EXPECT_EQ(from_memory.error().detail, memory_error);
    // The index stays usable after a failed read.
    const auto other = slice->read_entry_capped("a.txt", 100);
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(text_of(*other), "stored");
  }
}

TEST(Zip, LookupErrors) {
  Both a(ZipBuilder().add("a", "x").build());
  auto file = ZipFileIndex::open(a.path);
  ASSERT_TRUE(file);
  const auto missing = file->read_entry_capped("A", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ApkInspectError::Kind::MissingEntry);
  EXPECT_EQ(missing.error().text(), "required archive entry missing: A");
  // The archive has one entry, so 1 is the first index out of range.
  const auto out_of_range = file->read_by_index_capped(1, 10);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().text(), "invalid ZIP/APK archive: entry index out of bounds");
  // An archive that cannot be opened is reported as an Io error, distinct from one whose content
  // is invalid.
  const auto no_file = ZipFileIndex::open(a.dir / "missing.zip");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().kind, ApkInspectError::Kind::Io);
  EXPECT_EQ(no_file.error().text(), "unable to read package file: No such file or directory");
}

TEST(Zip, NamesWithInvalidUtf8AreReplaced) {
  const Bytes z = ZipBuilder().add(std::string("bad\xff.txt"), "x").build();
  auto index = ZipSliceIndex::parse(z);
  ASSERT_TRUE(index);
  // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD, three bytes long, so the stored name
  // is two bytes longer than the one in the archive.
  EXPECT_EQ(index->entries()[0].name, "bad\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace tavo::apk
