#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace tavo {
namespace {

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
