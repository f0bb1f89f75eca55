#pragma once
// Walking a text character by character (Unicode scalar values), for the name sanitisers
// that keep or replace whole characters. A byte outside well-formed UTF-8 counts as one
// character of its own (U+FFFD), so a hostile name never desynchronises the walk.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavo::core {

struct Char {
  std::uint32_t code_point;
  std::string_view bytes;  // its bytes in the text
};

/// The character at `pos` (which must be below `text.size()`).
Char char_at(std::string_view text, std::size_t pos);

/// Calls `fn(Char)` for each character of `text`, in order.
template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = char_at(text, pos);
    fn(c);
    pos += c.bytes.size();
  }
}

/// Whether `code_point` is a letter or digit of any script (Unicode alphanumeric).
bool is_unicode_alphanumeric(std::uint32_t code_point);

/// The number of characters of `text`, as for_each_char counts them.
std::size_t char_count(std::string_view text);

}  // namespace tavo::core
