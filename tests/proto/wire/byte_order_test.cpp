// Network byte order next to our own little-endian order: the same value, the bytes reversed.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "proto/wire/be.hpp"
#include "proto/wire/le.hpp"

namespace tavo::proto::wire {
namespace {

TEST(ByteOrder, BigEndianLoadsAndStoresEveryWidth) {
  // Distinct bytes, the high bit set in some, so a lost shift, a swapped pair or a
  // sign extension shows.
  constexpr std::array<std::uint8_t, 8> kBytes = {0x81, 0x02, 0xF3, 0x04, 0x95, 0x06, 0xA7, 0xF8};
  struct Case {
    int width;
    std::uint64_t value;
  };
  constexpr Case kCases[] = {
      {2, 0x8102},
      {4, 0x8102F304},
      {8, 0x8102F3049506A7F8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    std::array<std::uint8_t, 8> out{};
    std::array<std::uint8_t, 8> reversed{};
    for (int i = 0; i < c.width; ++i) reversed[i] = kBytes[c.width - 1 - i];
    switch (c.width) {
      case 2:
        EXPECT_EQ(be::u16(kBytes.data()), c.value);
        EXPECT_EQ(le::u16(reversed.data()), c.value);
        be::put16(out.data(), static_cast<std::uint16_t>(c.value));
        break;
      case 4:
        EXPECT_EQ(be::u32(kBytes.data()), c.value);
        EXPECT_EQ(le::u32(reversed.data()), c.value);
        be::put32(out.data(), static_cast<std::uint32_t>(c.value));
        break;
      default:
        EXPECT_EQ(be::u64(kBytes.data()), c.value);
        EXPECT_EQ(le::u64(reversed.data()), c.value);
        be::put64(out.data(), c.value);
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i < c.width ? kBytes[i] : 0) << i;  // nothing past the width
  }
}

}  // namespace
}  // namespace tavo::proto::wire
