#include "proto/pin/strong_pin.hpp"

#include <array>

#include "base/utf8.hpp"

namespace tavo::proto::pin {

namespace {

constexpr std::size_t kMinBytes = 8;
constexpr std::size_t kMaxBytes = 64;

// Common weak PINs that still mix letters and digits (the class rule refuses the rest).
constexpr std::array<std::string_view, 14> kWeakPins = {
    "password1", "password123", "passw0rd", "qwerty123", "qwer1234", "abc12345", "abcd1234",
    "asdf1234",  "1qaz2wsx",    "1q2w3e4r", "admin123",  "a1b2c3d4", "iloveyou1", "welcome1",
};

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// ASCII punctuation, and every character from U+00A0 on; controls belong to no class.
bool is_symbol_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c > 0x20 && c < 0x7F && !is_ascii_letter(c) && !is_ascii_digit(c);
  if (c == 0xC2) return i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0;
  return c >= 0xC3;  // the lead byte of a character from U+00C0 on
}

}  // namespace

Result<std::string> validate_strong_security_pin(std::string_view pin) {
  const std::string_view t = trim_white_space(pin);
  if (t.size() < kMinBytes) {
    return fail("安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）");
  }
  if (t.size() > kMaxBytes) return fail("安全密码长度不能超过 64 位");
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (white_space_at(t, i) != 0) return fail("安全密码不能包含空白字符");
  }
  bool letter = false;
  bool digit = false;
  bool symbol = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    letter = letter || is_ascii_letter(c);
    digit = digit || is_ascii_digit(c);
    symbol = symbol || is_symbol_at(t, i);
  }
  if (int{letter} + int{digit} + int{symbol} < 2) {
    return fail("安全密码复杂度不足：请至少组合使用字母、数字或符号中的两种");
  }
  const std::string lowered = ascii_lower(t);
  for (const std::string_view weak : kWeakPins) {
    if (lowered == weak) return fail("该安全密码属于常见弱口令，请更换为更高强度的密码");
  }
  return std::string(t);
}

}  // namespace tavo::proto::pin
