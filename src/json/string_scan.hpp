#pragma once
// Where a plain run of JSON string bytes ends: at the first quotation mark, reverse solidus
// or control byte (below 0x20). The reader, the writers and the scans that skip over the
// strings of a JSON text all find it here: the first 32 bytes eight at a time in line
// (short texts and the gaps between escapes cost no call), the rest 16 bytes a step (64
// with AVX2), so that a long payload (base64, file text) passes at memory speed.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavo::json {

namespace detail {

/// scan_plain past the first bytes, with vector compares.
std::size_t scan_plain_far(std::string_view text, std::size_t from);

/// The high bit of each byte of `w` that ends a plain run; the lowest one set is exact
/// (a borrow spreads only past a byte that matches).
constexpr std::uint64_t plain_stops(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w)) & highs;
}

}  // namespace detail

/// The offset of the first '"', '\\' or byte below 0x20 at or after `from` (at most
/// text.size()) in `text`, or text.size() when there is none.
inline std::size_t scan_plain(std::string_view text, std::size_t from) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  for (int word = 0; word < 4; ++word) {
    if (n - i < 8) {
      for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
      }
      return n;
    }
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t stops = detail::plain_stops(w)) {
      return i + static_cast<std::size_t>(std::countr_zero(stops) >> 3);
    }
    i += 8;
  }
  return detail::scan_plain_far(text, i);
}

}  // namespace tavo::json
