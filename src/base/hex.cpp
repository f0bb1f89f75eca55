/*
 * Converts between bytes and hex text, two digits per byte with the high half first.
 */
#include "base/hex.hpp"

namespace tavo {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The byte 0xa7 gives 'a' from its upper four bits here and '7' from its lower four below.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("HEX_INVALID: odd length " + std::to_string(text.size()));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    // Tested before the two are combined, since -1 is no digit; the high digit goes first, so the
    // leftmost bad character is named: "1g" reports offset 1.
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? 2 * i : 2 * i + 1;
      return fail("HEX_INVALID: not a hex digit at offset " + std::to_string(at));
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace tavo
