#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo {

/// The value of one hexadecimal digit of either case (0 to 15); -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) noexcept { return hex_digit_value(c) >= 0; }

/// Lower-case hexadecimal of `bytes`.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

/// The bytes of a hexadecimal text (either case). An odd length or a character
/// that is not a hex digit is an error naming its offset; nothing is returned then.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tavo
