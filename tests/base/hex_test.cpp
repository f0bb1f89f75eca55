/*
 * Checks the hex helpers in both directions: single digit values, encoding to lower case, decoding
 * of either case, and the exact error text with its offset for malformed input.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(Hex, DigitValues) {
  // 0xB0 and 0xE6 are '0' and 'f' with the top bit set, so a lookup that dropped that bit would
  // wrongly accept them.
  struct Case {
    char c;
    int value;
  };
  // Both ends of each digit range and the characters just outside them.
  constexpr Case kCases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},   {'A', 10},  {'F', 15},  {'/', -1},
      {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},   {'G', -1},  {' ', -1},  {'\0', -1},
      {'x', -1},  {static_cast<char>(0xB0), -1},       {static_cast<char>(0xE6), -1},
  };
  for (const auto& c : kCases) {
    // Going through unsigned char prints 0xB0 as 176 even where char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(hex_digit_value(c.c), c.value);
    EXPECT_EQ(is_hex_digit(c.c), c.value >= 0);
  }
  static_assert(hex_digit_value('c') == 12);  // usable in constant tables
}

TEST(Hex, EncodesLowerCase) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  EXPECT_EQ(hex_encode(std::string_view{}), "");
}

TEST(Hex, DecodesEitherCase) {
  auto out = hex_decode("00017F80aBfF");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (std::vector<std::uint8_t>{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff}));
}

TEST(Hex, RefusesMalformedText) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // The last input gives its length explicitly, because a view built from the bare literal would
  // end before the NUL.
  const Case cases[] = {
      {"abc", "HEX_INVALID: odd length 3"},
      {"0g", "HEX_INVALID: not a hex digit at offset 1"},
      {"zz00", "HEX_INVALID: not a hex digit at offset 0"},
      {"00 1", "HEX_INVALID: not a hex digit at offset 2"},
      {std::string_view("0\0", 2), "HEX_INVALID: not a hex digit at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = hex_decode(c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
}

}  // namespace
}  // namespace tavo
