#pragma once
// The one error of a JSON read: a message plus the line and column where reading
// stopped. The message builders produce the exact texts that peers see.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo::json {

struct ReadError {
  std::string message;
  /// 0 while no position has been given; positions count lines from 1, columns in bytes.
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  /// The message, followed by " at line L column C" once a position is set.
  std::string text() const;
};

/// A value found where another was expected, as error messages describe it.
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, sequence, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;  // only for Kind::string; not owned

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool b) { Unexpected u; u.kind = Kind::boolean; u.boolean = b; return u; }
  static Unexpected of_u64(std::uint64_t v) { Unexpected u; u.kind = Kind::unsigned_int; u.u = v; return u; }
  static Unexpected of_i64(std::int64_t v) { Unexpected u; u.kind = Kind::signed_int; u.i = v; return u; }
  static Unexpected of_f64(double v) { Unexpected u; u.kind = Kind::floating; u.f = v; return u; }
  static Unexpected of_string(std::string_view v) { Unexpected u; u.kind = Kind::string; u.s = v; return u; }
  static Unexpected sequence() { Unexpected u; u.kind = Kind::sequence; return u; }
  static Unexpected map() { Unexpected u; u.kind = Kind::map; return u; }
};

/// "null", "boolean `true`", "integer `-5`", "floating point `1.5`", `string "a\"b"`,
/// "sequence", "map".
std::string describe(const Unexpected& value);

/// A double as error texts write it: the shortest digits that read back to the same value;
/// plain with ".0" for whole numbers from 1e-5 up to below 1e16 (and zero), otherwise with
/// an exponent that always carries its sign ("1e+16", "1.5e-7").
std::string float_text(double value);

/// The text of `s` between double quotes with quotes, backslashes, controls, separators,
/// unassigned and combining code points escaped; invalid UTF-8 bytes show as U+FFFD.
std::string quoted_debug(std::string_view s);

// Message builders.
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
/// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`",
/// "there are no variants").
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

/// "struct CropRect with 4 elements" / "... with 1 element".
std::string struct_with_elements(std::string_view expecting, std::size_t count);
/// "4 elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t count);

/// Syntax messages of the JSON text.
namespace syntax {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

}  // namespace tavo::json
