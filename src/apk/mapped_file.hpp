#pragma once
// A whole file mapped read-only: reads touch only the pages they need, and nothing is
// copied. The view stays valid while the object lives. A file truncated by another
// process while it is mapped makes reads past its new end fault (SIGBUS), as with any
// mapping.

#include <expected>
#include <filesystem>
#include <system_error>

#include "apk/bytes.hpp"

namespace tavo::apk {

class MappedFile {
 public:
  /// Maps `path`; the operating system's error when it cannot be opened or mapped.
  static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  ByteView bytes() const { return {data_, size_}; }

  /// Drops the pages of [offset, offset + length) from this process (the page cache keeps
  /// them; a later read faults them in again), so that one pass over a large file does not
  /// hold all of it resident.
  void release(std::size_t offset, std::size_t length) const;

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavo::apk
