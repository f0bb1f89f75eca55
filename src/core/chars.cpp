#include "core/chars.hpp"

#include <locale.h>
#include <wctype.h>

namespace tavo::core {

Char char_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, text.substr(pos, 1)};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  constexpr Char kInvalid{0xFFFD, {}};
  if (len == 0 || pos + len > text.size()) return {kInvalid.code_point, text.substr(pos, 1)};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return {kInvalid.code_point, text.substr(pos, 1)};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid.code_point, text.substr(pos, 1)};
  return {cp, text.substr(pos, len)};
}

bool is_unicode_alphanumeric(std::uint32_t code_point) {
  if (code_point < 0x80) {
    return (code_point >= '0' && code_point <= '9') || (code_point >= 'a' && code_point <= 'z') ||
           (code_point >= 'A' && code_point <= 'Z');
  }
  // The C library's Unicode classification of its UTF-8 locale, whatever the process's
  // own locale is.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0) || code_point == 0xFFFD) return false;
  return ::iswalnum_l(static_cast<wint_t>(code_point), utf8) != 0;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_char(text, [&](const Char&) { ++n; });
  return n;
}

}  // namespace tavo::core
