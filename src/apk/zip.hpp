#pragma once
// A small, defensive reader of ZIP and ZIP64 archives (Android packages): it indexes the
// central directory and reads single entries, stored or deflated. Every size that comes
// from the archive is checked against the data and against a cap before memory is
// reserved; inflation stops at the caller's cap. Entry names are never used as paths.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apk/bytes.hpp"
#include "apk/error.hpp"
#include "apk/mapped_file.hpp"

namespace tavo::apk {

/// The end-record search window: the largest end record with a full comment, plus 128.
inline constexpr std::size_t kEocdSearchWindow = 65'685;
/// The largest central directory a file archive may declare.
inline constexpr std::uint64_t kMaxCentralDirectoryBytes = 64ull << 20;

struct ZipEntryMeta {
  std::string name;  // as stored, invalid UTF-8 replaced by U+FFFD
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate; others are refused when read
};

struct EocdLocation {
  std::size_t position = 0;  // of the end record within the tail
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_size = 0;
};

/// Finds the end record in `tail` (the last bytes of an archive of `archive_len` bytes,
/// starting at `tail_start`) and the directory's place, from the ZIP64 end record when
/// the 32-bit fields are saturated and that record lies within the tail.
std::expected<EocdLocation, std::string> find_eocd_offset(ByteView tail, std::uint64_t tail_start,
                                                          std::uint64_t archive_len);

/// The entries of a central directory, in directory order, and a lookup by name (a name
/// stored twice finds its later record). Move-only: the lookup refers to the entries.
struct CentralDirectory {
  std::vector<ZipEntryMeta> entries;
  std::unordered_map<std::string_view, std::size_t> by_name;

  CentralDirectory() = default;
  CentralDirectory(CentralDirectory&&) = default;
  CentralDirectory& operator=(CentralDirectory&&) = default;
  CentralDirectory(const CentralDirectory&) = delete;
  CentralDirectory& operator=(const CentralDirectory&) = delete;
};

/// Reads the directory's records; a damaged record ends the directory early (the entries
/// before it are kept). Fails only when a record's length overflows.
std::expected<CentralDirectory, std::string> parse_central_directory(ByteView directory);

/// The uncompressed bytes of an entry's data: stored as is, deflate inflated into at most
/// `cap` bytes (memory grows with the output, never past cap + 1).
ApkResult<EntryBytes> decompress_entry(std::uint16_t method, std::string_view name,
                                       std::uint64_t uncompressed_size, std::uint64_t cap,
                                       ByteView data);

/// The index of an archive held in memory and the reads over it; both archive kinds
/// below are one. Read-only after it is built, so reads may run at the same time.
class ZipIndex {
 public:
  const std::vector<ZipEntryMeta>& entries() const { return dir_.entries; }
  bool contains(std::string_view name) const { return dir_.by_name.contains(name); }

  /// The entry named exactly `name` (kind MissingEntry when there is none), at most `cap`
  /// bytes once uncompressed.
  ApkResult<EntryBytes> read_entry_capped(std::string_view name, std::uint64_t cap) const;
  /// The entry at `index` in directory order, at most `cap` bytes once uncompressed.
  ApkResult<EntryBytes> read_by_index_capped(std::size_t index, std::uint64_t cap) const;

 protected:
  ZipIndex() = default;
  // Finds and reads the central directory of an archive of `bytes`; a file archive also
  // looks for a ZIP64 end record before the tail and bounds the directory's size.
  static ApkResult<CentralDirectory> index_directory(ByteView bytes, bool is_file);

  ByteView bytes_;
  CentralDirectory dir_;
  bool is_file_ = false;  // file archives also bound the compressed size of every read
};

/// An archive in a caller's buffer; the buffer must outlive the index.
class ZipSliceIndex : public ZipIndex {
 public:
  static ApkResult<ZipSliceIndex> parse(ByteView bytes);
};

/// An archive in a file, mapped read-only; reads touch only the pages they need.
class ZipFileIndex : public ZipIndex {
 public:
  static ApkResult<ZipFileIndex> open(const std::filesystem::path& path);
  /// The same over a file the caller has already mapped.
  static ApkResult<ZipFileIndex> from_mapping(MappedFile file, std::filesystem::path path);
  const MappedFile& mapping() const { return file_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t file_len() const { return bytes_.size(); }

 private:
  MappedFile file_;
  std::filesystem::path path_;
};

}  // namespace tavo::apk
