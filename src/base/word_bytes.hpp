#pragma once
// Eight bytes tested at once, for scans that pass long plain runs (base64, text) a word at a
// time. Each answer is exact as a yes/no: borrows spread only past a byte that matches.

#include <cstdint>
#include <cstring>

namespace tavo {

inline constexpr std::uint64_t kWordOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kWordHighs = 0x8080808080808080ULL;

/// The eight bytes at `p`, in memory order.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

/// Whether any byte of `w` is `b`.
constexpr bool word_has_byte(std::uint64_t w, std::uint8_t b) {
  const std::uint64_t x = w ^ (kWordOnes * b);
  return ((x - kWordOnes) & ~x & kWordHighs) != 0;
}

/// Whether any byte of `w` is below `limit` (at most 0x80).
constexpr bool word_has_byte_below(std::uint64_t w, std::uint8_t limit) {
  return ((w - kWordOnes * limit) & ~w & kWordHighs) != 0;
}

}  // namespace tavo
