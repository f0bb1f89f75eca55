#pragma once
// A string pool chunk of Android's compiled formats, read lazily: a string is decoded
// when first asked for and shared by every index that points at the same bytes. Pools
// whose offsets alias overlapping bytes could otherwise decode to far more text than
// the chunk holds, so the total decoded size is bounded by a small multiple of the
// chunk's size; strings past that budget read as empty. Not for use by two threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apk/bytes.hpp"

namespace tavo::apk {

/// The most strings a pool may declare.
inline constexpr std::uint32_t kMaxPoolStrings = 500'000;

class StringPool {
 public:
  StringPool() = default;
  StringPool(StringPool&&) = default;
  StringPool& operator=(StringPool&&) = default;

  /// The pool chunk at `offset` of `data` (which must outlive the pool). Fails with a
  /// message on a wrong chunk type, a chunk past the data or an unreasonable count.
  static std::expected<StringPool, std::string> parse(ByteView data, std::size_t offset);

  /// How many strings the pool holds (the declared count, cut where the offset table
  /// leaves the chunk).
  std::size_t size() const { return count_; }

  /// String `i`, or empty when `i` is out of range or the string cannot be read. The
  /// view stays valid while the pool lives.
  std::string_view at(std::size_t i) const;

 private:
  std::string_view decode(std::uint64_t start) const;
  std::string_view keep(std::string text) const;

  ByteView data_;               // the whole data; offsets below are absolute
  std::size_t table_ = 0;       // offset table
  std::uint64_t strings_ = 0;   // strings area
  std::size_t chunk_end_ = 0;
  std::size_t count_ = 0;
  bool utf8_ = false;
  // Made on first use: a table holds many pools that are never asked for a string.
  struct Cache {
    std::unordered_map<std::uint64_t, std::string_view> by_start;
    std::deque<std::string> owned;
  };
  mutable std::uint64_t budget_ = 0;
  mutable std::unique_ptr<Cache> cache_;
};

/// `units` (little-endian UTF-16 code units) as UTF-8, unpaired surrogates replaced by
/// U+FFFD.
std::string utf16le_to_utf8(ByteView units);

}  // namespace tavo::apk
