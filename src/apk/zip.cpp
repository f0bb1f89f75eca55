#include "apk/zip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/utf8.hpp"

namespace tavo::apk {
namespace {

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint64_t kMinCompressedCap = 16ull << 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

std::unexpected<ApkInspectError> invalid(std::string message) {
  return apk_fail(ApkInspectError::invalid_archive(std::move(message)));
}

std::string in_quotes(std::string_view name) {
  std::string s = "'";
  s.append(name).append("'");
  return s;
}

// The 64-bit directory place from a ZIP64 end record, when `rec` is one.
bool read_zip64_eocd(ByteView rec, std::uint64_t& cd_size, std::uint64_t& cd_offset) {
  if (rec.size() < kZip64EocdSize || le32(rec.data()) != kZip64EocdSig) return false;
  cd_size = le64(rec.data() + 40);
  cd_offset = le64(rec.data() + 48);
  return true;
}

// The ZIP64 sizes and offset of one directory record, from its extra field's first block
// with tag 0x0001; each 8-byte value is there only for a field saturated at 32 bits.
void apply_zip64_extra(ByteView extra, ZipEntryMeta& e) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t tag = le16(extra.data() + pos);
    const std::size_t size = le16(extra.data() + pos + 2);
    if (size > extra.size() - pos - 4) return;
    if (tag == 0x0001) {
      const ByteView block = extra.subspan(pos + 4, size);
      std::size_t at = 0;
      for (std::uint64_t* field : {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset}) {
        if (*field != kSaturated32) continue;
        if (at + 8 > block.size()) return;
        *field = le64(block.data() + at);
        at += 8;
      }
      return;
    }
    pos += 4 + size;
  }
}

// Tells a stream that ends early from a damaged one; libdeflate reports both alike.
std::string classify_deflate_failure(ByteView data, std::uint64_t cap) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return "corrupt deflate stream";
  std::uint8_t sink[16384];
  std::uint64_t produced = 0;
  std::string verdict = "corrupt deflate stream";
  std::size_t offset = 0;
  for (;;) {
    // zlib counts input in 32-bit units: feed large inputs in slices.
    if (zs.avail_in == 0 && offset < data.size()) {
      const std::size_t n = std::min<std::size_t>(data.size() - offset, 1u << 30);
      zs.next_in = const_cast<Bytef*>(data.data() + offset);
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = sink;
    zs.avail_out = sizeof sink;
    const int r = inflate(&zs, Z_NO_FLUSH);
    produced += sizeof sink - zs.avail_out;
    if (r == Z_STREAM_END || r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_NEED_DICT) break;
    if (produced > cap) break;
    if (zs.avail_in == 0 && offset >= data.size() && (r == Z_BUF_ERROR || zs.avail_out != 0)) {
      verdict = "incomplete deflate stream";
      break;
    }
  }
  inflateEnd(&zs);
  return verdict;
}

ApkResult<EntryBytes> inflate_raw(std::string_view name, std::uint64_t declared,
                                  std::uint64_t cap, ByteView data) {
  auto exceeded = [&] {
    return invalid("decompressed entry " + in_quotes(name) + " exceeded safety cap (" +
                   std::to_string(cap) + ")");
  };
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  const std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  // One byte past the cap tells "exactly cap" from "more than cap".
  const std::uint64_t limit = saturating_add(cap, 1);
  constexpr std::uint64_t kMaxBuffer = std::numeric_limits<std::size_t>::max() / 2;
  std::uint64_t room = std::min({saturating_add(std::min(cap, declared), 1), limit, kMaxBuffer});
  for (;;) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(room));
    std::size_t produced = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(
        d.get(), data.data(), data.size(), out.get(), static_cast<std::size_t>(room), nullptr,
        &produced);
    if (r == LIBDEFLATE_SUCCESS) {
      if (produced > cap) return exceeded();
      return EntryBytes::owning(std::move(out), produced);
    }
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      if (room >= limit || room >= kMaxBuffer) return exceeded();
      // The declared size was wrong: grow with the output actually produced.
      room = std::min({std::max<std::uint64_t>(room * 2, 64 * 1024), limit, kMaxBuffer});
      continue;
    }
    return invalid("deflate error in " + in_quotes(name) + ": " +
                   classify_deflate_failure(data, cap));
  }
}

}  // namespace

std::expected<EocdLocation, std::string> find_eocd_offset(ByteView tail, std::uint64_t tail_start,
                                                          std::uint64_t archive_len) {
  if (tail.size() < kEocdSize) return std::unexpected("file shorter than 22-byte ZIP EOCD");
  std::size_t p = tail.size() - kEocdSize;
  for (;; --p) {
    if (le32(tail.data() + p) == kEocdSig) {
      const std::uint64_t comment = le16(tail.data() + p + 20);
      if (tail_start + p + kEocdSize + comment <= archive_len) break;
    }
    if (p == 0) return std::unexpected("End-Of-Central-Directory signature not found");
  }
  EocdLocation loc{p, le32(tail.data() + p + 16), le32(tail.data() + p + 12)};
  if ((loc.cd_size == kSaturated32 || loc.cd_offset == kSaturated32) && p >= 20 &&
      le32(tail.data() + p - 20) == kZip64LocatorSig) {
    const std::uint64_t at = le64(tail.data() + p - 20 + 8);
    if (at >= tail_start && fits(tail, at - tail_start, kZip64EocdSize)) {
      read_zip64_eocd(tail.subspan(at - tail_start, kZip64EocdSize), loc.cd_size, loc.cd_offset);
    }
  }
  return loc;
}

std::expected<CentralDirectory, std::string> parse_central_directory(ByteView dir) {
  CentralDirectory out;
  if (dir.size() < kCentralHeaderSize) return out;
  std::uint64_t off = 0;
  while (fits(dir, off, 4) && le32(dir.data() + off) == kCentralHeaderSig) {
    const std::uint8_t* h = dir.data() + off;
    const std::uint64_t name_len = le16(h + 28);
    const std::uint64_t extra_len = le16(h + 30);
    const std::uint64_t comment_len = le16(h + 32);
    std::uint64_t next = 0;
    if (!checked_add(off, kCentralHeaderSize + name_len + extra_len + comment_len, next))
      return std::unexpected("CD header length overflow");
    if (next > dir.size()) break;
    ZipEntryMeta e;
    e.method = le16(h + 10);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    e.local_header_offset = le32(h + 42);
    const bool saturated_size =
        e.compressed_size == kSaturated32 || e.uncompressed_size == kSaturated32;
    if ((extra_len > 3 && saturated_size) || e.local_header_offset == kSaturated32) {
      apply_zip64_extra(dir.subspan(off + kCentralHeaderSize + name_len, extra_len), e);
    }
    e.name = to_utf8_lossy(as_chars(dir.subspan(off + kCentralHeaderSize, name_len)));
    out.entries.push_back(std::move(e));
    off = next;
    if (dir.size() - off < kCentralHeaderSize) break;
  }
  out.by_name.reserve(out.entries.size());
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    out.by_name.insert_or_assign(std::string_view(out.entries[i].name), i);
  }
  return out;
}

ApkResult<EntryBytes> decompress_entry(std::uint16_t method, std::string_view name,
                                       std::uint64_t uncompressed_size, std::uint64_t cap,
                                       ByteView data) {
  switch (method) {
    case 0: return EntryBytes::view_of(data);
    case 8: return inflate_raw(name, uncompressed_size, cap, data);
    default:
      return invalid("unsupported ZIP compression method " + std::to_string(method) + " in " +
                     in_quotes(name));
  }
}

ApkResult<EntryBytes> ZipIndex::read_entry_capped(std::string_view name, std::uint64_t cap) const {
  const auto it = dir_.by_name.find(name);
  if (it == dir_.by_name.end()) return apk_fail(ApkInspectError::missing_entry(std::string(name)));
  return read_by_index_capped(it->second, cap);
}

ApkResult<EntryBytes> ZipIndex::read_by_index_capped(std::size_t index, std::uint64_t cap) const {
  if (index >= dir_.entries.size()) return invalid("entry index out of bounds");
  const ZipEntryMeta& e = dir_.entries[index];
  if (e.uncompressed_size > cap) {
    return invalid("entry " + in_quotes(e.name) + " uncompressed size (" +
                   std::to_string(e.uncompressed_size) + ") exceeds safety cap (" +
                   std::to_string(cap) + ")");
  }
  if (is_file_ && e.compressed_size > std::max(saturating_add(cap, cap), kMinCompressedCap)) {
    return invalid("entry " + in_quotes(e.name) + " compressed size exceeds safety cap");
  }
  if (!fits(bytes_, e.local_header_offset, kLocalHeaderSize))
    return invalid("local header offset out of bounds");
  const std::uint8_t* h = bytes_.data() + e.local_header_offset;
  if (le32(h) != kLocalHeaderSig) return invalid("invalid local file header signature");
  std::uint64_t start = 0;
  if (!checked_add(e.local_header_offset, kLocalHeaderSize + std::uint64_t{le16(h + 26)} + le16(h + 28),
                   start))
    return invalid("local header overflow");
  std::uint64_t end = 0;
  if (!checked_add(start, e.compressed_size, end)) return invalid("compressed payload overflow");
  if (end > bytes_.size()) return invalid("compressed payload truncated");
  return decompress_entry(e.method, e.name, e.uncompressed_size, cap,
                          bytes_.subspan(start, e.compressed_size));
}

ApkResult<CentralDirectory> ZipIndex::index_directory(ByteView bytes, bool is_file) {
  const std::size_t tail_len = std::min(bytes.size(), kEocdSearchWindow);
  const ByteView tail = bytes.last(tail_len);
  auto loc = find_eocd_offset(tail, bytes.size() - tail_len, bytes.size());
  if (!loc) return invalid(loc.error());
  if (is_file) {
    // A ZIP64 end record before the tail, found through the locator.
    if ((loc->cd_size == kSaturated32 || loc->cd_offset == kSaturated32) && bytes.size() >= 42 &&
        loc->position >= 20 && le32(tail.data() + loc->position - 20) == kZip64LocatorSig) {
      const std::uint64_t at = le64(tail.data() + loc->position - 20 + 8);
      if (fits(bytes, at, kZip64EocdSize)) {
        read_zip64_eocd(bytes.subspan(at, kZip64EocdSize), loc->cd_size, loc->cd_offset);
      }
    }
    if (loc->cd_size > kMaxCentralDirectoryBytes)
      return invalid("central directory exceeds 64 MiB limit");
  }
  std::uint64_t end = 0;
  if (!checked_add(loc->cd_offset, loc->cd_size, end))
    return invalid(is_file ? "central directory overflow" : "central directory offset overflow");
  if (end > bytes.size()) return invalid("central directory extends past end of archive");
  auto dir = parse_central_directory(bytes.subspan(loc->cd_offset, loc->cd_size));
  if (!dir) return invalid(dir.error());
  return std::move(*dir);
}

ApkResult<ZipSliceIndex> ZipSliceIndex::parse(ByteView bytes) {
  auto dir = index_directory(bytes, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  ZipSliceIndex index;
  index.bytes_ = bytes;
  index.dir_ = std::move(*dir);
  return index;
}

ApkResult<ZipFileIndex> ZipFileIndex::open(const std::filesystem::path& path) {
  auto file = MappedFile::open(path);
  if (!file) return apk_fail(ApkInspectError::io(file.error()));
  return from_mapping(std::move(*file), path);
}

ApkResult<ZipFileIndex> ZipFileIndex::from_mapping(MappedFile file, std::filesystem::path path) {
  auto dir = index_directory(file.bytes(), true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  ZipFileIndex index;
  index.bytes_ = file.bytes();
  index.dir_ = std::move(*dir);
  index.is_file_ = true;
  index.file_ = std::move(file);
  index.path_ = std::move(path);
  return index;
}

}  // namespace tavo::apk
