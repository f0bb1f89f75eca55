#pragma once
// Bounded little-endian reads over untrusted bytes, and the bytes of one archive entry.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"  // ascii_lower

namespace tavo::apk {

using ByteView = std::span<const std::uint8_t>;

/// Whether `n` bytes starting at `offset` lie inside `d` (no overflow).
inline bool fits(ByteView d, std::uint64_t offset, std::uint64_t n) {
  return offset <= d.size() && n <= d.size() - offset;
}

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
}

/// The field at `offset`, or 0 when it does not lie wholly inside `d`.
inline std::uint8_t u8_or0(ByteView d, std::uint64_t offset) {
  return fits(d, offset, 1) ? d[offset] : 0;
}
inline std::uint16_t le16_or0(ByteView d, std::uint64_t offset) {
  return fits(d, offset, 2) ? le16(d.data() + offset) : 0;
}
inline std::uint32_t le32_or0(ByteView d, std::uint64_t offset) {
  return fits(d, offset, 4) ? le32(d.data() + offset) : 0;
}

inline std::string_view as_chars(ByteView d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

/// The uncompressed bytes of one archive entry: a view into the archive for a stored
/// entry (valid while the archive's index lives), or bytes of its own for an inflated one.
class EntryBytes {
 public:
  EntryBytes() = default;
  static EntryBytes view_of(ByteView v) {
    EntryBytes e;
    e.view_ = v;
    return e;
  }
  /// Takes `size` bytes at the start of `buffer`.
  static EntryBytes owning(std::unique_ptr<std::uint8_t[]> buffer, std::size_t size) {
    EntryBytes e;
    e.view_ = ByteView(buffer.get(), size);
    e.owned_ = std::move(buffer);
    return e;
  }
  ByteView bytes() const { return view_; }
  std::size_t size() const { return view_.size(); }
  std::vector<std::uint8_t> to_vector() const { return {view_.begin(), view_.end()}; }

 private:
  std::unique_ptr<std::uint8_t[]> owned_;
  ByteView view_;
};

}  // namespace tavo::apk
