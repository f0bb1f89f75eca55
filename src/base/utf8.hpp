#pragma once
// Small UTF-8 helpers shared by every text that comes from outside (JSON, diagnostic and
// crash texts, package names). Lengths are counted in characters (Unicode scalar values),
// never in bytes, and a cut never splits a character. The functions that take "valid" text
// assume valid UTF-8; outside text is made valid first with `to_valid_utf8`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

/// `text` with each maximal ill-formed subsequence (a lead byte with the continuation
/// bytes that still fit it, or a lone byte) replaced by one U+FFFD: the Unicode
/// recommended practice, as most decoders substitute. `to_valid_utf8` instead gives one
/// U+FFFD per byte.
std::string to_utf8_lossy(std::string_view text);

/// The byte length of the Unicode White_Space character starting at `text[pos]`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos);

/// `text` without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

/// The number of characters of valid UTF-8 `text`.
std::size_t count_chars(std::string_view text);

/// The first `count` characters of valid UTF-8 `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

/// The last `count` characters of valid UTF-8 `text` (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t count);

/// Writes code point `cp` (at most U+10FFFF, not a surrogate) into `out` as UTF-8;
/// returns the length, 1 to 4.
std::size_t encode_utf8(std::uint32_t cp, char (&out)[4]);

/// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

/// `text` with ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

/// A control character found in a text: where it begins and which it is.
struct ControlCharacter {
  std::size_t offset;     // of its first byte
  std::uint32_t code_point;
  /// "U+0000" style, four hex digits in upper case.
  std::string name() const;
};

/// The first control character of `text`: U+0000..U+001F (tab and line breaks included),
/// U+007F, or U+0080..U+009F written as UTF-8; none when it holds none.
std::optional<ControlCharacter> first_control_character(std::string_view text);

}  // namespace tavo
