/*
 * Reads and checks JSON tokens while moving one offset, pos_, through the text. The parse
 * functions deliver values; the skip functions check the syntax and drop the value. Failures pass
 * through fail_at, which turns an offset into line and column, so where pos_ stands at the moment
 * of failure is part of the reported result. Strings with escapes are decoded into scratch_, which
 * the next such string overwrites. Nested containers are skipped with skip_stack_ in place of
 * recursion.
 */
#include "json/cursor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "json/string_scan.hpp"

namespace tavo::json {

namespace {

// Takes an int so that peek()'s -1 at the end of the text simply counts as no digit.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TextCursor::fail_at(std::size_t offset, std::string message) {
  offset = std::min(offset, text_.size());
  std::string_view before = text_.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last_lf = before.rfind('\n');
  error_.message = std::move(message);
  error_.line = line;
  error_.column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
  return false;
}

void TextCursor::place_error_here() {
  if (!error_.has_position()) {
    // The message is taken out first because fail_at assigns to error_.message itself.
    std::string message = std::move(error_.message);
    fail_at(pos_, std::move(message));
  }
}

// Callers have already passed the closing quote, so a failure is positioned behind the whole
// string and not at the bad byte.
bool TextCursor::check_utf8(std::string_view s) {
  if (!options_.validate_utf8 || tavo::is_valid_utf8(s)) return true;
  return fail_here(syntax::invalid_code_point);
}

bool TextCursor::decode_hex(std::uint16_t& out) {
  // Fewer than four bytes left counts as an unfinished string, whatever those bytes are, and is
  // reported at the end of the text.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail_here(syntax::eof_string);
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_digit_value(text_[pos_++]);
    // The digit was consumed by the line above, so the error position lies just after the bad one.
    if (v < 0) return fail_here(syntax::invalid_escape);
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  out = n;
  return true;
}

// After a backslash: decodes one escape into scratch_.
bool TextCursor::parse_escape() {
  if (pos_ >= text_.size()) return fail_here(syntax::eof_string);
  char c = text_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return fail_here(syntax::invalid_escape);
  }
  std::uint16_t n1 = 0;
  if (!decode_hex(n1)) return false;
  // A trailing surrogate may not come first; it is accepted only as the second half below.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(syntax::lone_surrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return true;
  }
  // A leading surrogate must be followed directly by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_here(syntax::eof_string);
    if (text_[pos_++] != want) return fail_here(syntax::end_of_hex_escape);
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(syntax::lone_surrogate);
  append_utf8(scratch_, 0x10000 + ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) |
                                   static_cast<std::uint32_t>(n2 - 0xDC00)));
  return true;
}

// Returns a view into the text if the string has no escape, otherwise a view of scratch_. start
// marks the first byte not yet copied: for a\nb, "a" is appended, then the decoded line feed, then
// start moves to "b".
bool TextCursor::parse_string_slow(std::string_view& out) {
  ++pos_;  // the opening quote
  std::size_t start = pos_;
  bool copied = false;
  for (;;) {
    pos_ = scan_plain(text_, pos_);
    if (pos_ >= text_.size()) return fail_here(syntax::eof_string);
    char c = text_[pos_];
    if (c == '"') {
      if (!copied) {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return check_utf8(out);
      }
      scratch_.append(text_.data() + start, pos_ - start);
      ++pos_;
      out = scratch_;
      return check_utf8(out);
    }
    if (c == '\\') {
      if (!copied) {
        // Cleared at the first escape only, since later escapes of the same string add to it.
        scratch_.clear();
        copied = true;
      }
      scratch_.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    // Steps over the control byte so that the error lies after it; skip_string reports the same
    // error before it.
    ++pos_;
    return fail_here(syntax::control_character);
  }
}

bool TextCursor::skip_string() {
  ++pos_;
  for (;;) {
    pos_ = scan_plain(text_, pos_);
    if (pos_ >= text_.size()) return fail_here(syntax::eof_string);
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_here(syntax::control_character);  // before the byte, as checked
    ++pos_;
    if (pos_ >= text_.size()) return fail_here(syntax::eof_string);
    char e = text_[pos_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex(ignored)) return false;
        break;
      }
      default: return fail_here(syntax::invalid_escape);
    }
  }
}

// Runs after the quick comparison has failed, to find the exact position: "nulx" fails after the
// 'x', while "nu" fails as an unexpected end.
bool TextCursor::parse_literal_slow(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail_here(syntax::eof_value);
    if (text_[pos_++] != want) return fail_here(syntax::expected_ident);
  }
  return true;
}

// The caller must stand on '-' or a digit, because the first byte is read without a bounds check.
// Integers are accumulated directly; anything else is converted from the text between start and
// pos_ once the syntax has been checked.
bool TextCursor::parse_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return fail_here(syntax::eof_value);
  char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (is_digit(peek())) return fail_next(syntax::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so nothing wraps. At 1844674407370955161, a next digit 5 still
      // fits and gives UINT64_MAX, while 6 sets overflow. Later digits are still consumed, and the
      // number is then read as a double.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here(syntax::invalid_number);
  }
  bool is_float = overflow;
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail_next(peek() < 0 ? syntax::eof_value : syntax::invalid_number);
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= text_.size()) return fail_here(syntax::eof_value);
    if (!is_digit(text_[pos_++])) return fail_here(syntax::invalid_number);
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::u64;
      out.u = significand;
      return true;
    }
    // The magnitude may reach 2^63, one more than the largest positive int64. 0 - significand
    // wraps in unsigned arithmetic, so -9223372036854775808 converts exactly. Larger magnitudes go
    // on to the double conversion.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::i64;
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    // An integer cannot hold the sign of -0, so it becomes a double.
    if (significand == 0) {
      out.kind = Number::Kind::f64;
      out.f = -0.0;
      return true;
    }
  }
  out.kind = Number::Kind::f64;
  const char* first_char = text_.data() + start;
  const char* last_char = text_.data() + pos_;
  auto r = std::from_chars(first_char, last_char, out.f);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; strtod tells the two apart.
    std::string copy(first_char, last_char);
    // strtod needs a terminated string, hence the copy. 1e400 gives infinity and fails; 1e-400
    // gives zero or a tiny value and is kept.
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail_here(syntax::number_out_of_range);
    out.f = v;
  } else if (r.ec != std::errc() || std::isinf(out.f)) {
    return fail_here(syntax::number_out_of_range);
  }
  return true;
}

// Follows the same grammar as parse_number without building a value. If the text ends after '-',
// '.' or 'e', it reports an invalid number where parse_number reports an unexpected end.
bool TextCursor::skip_number(bool check_range) {
  const std::size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  int first = peek();
  if (first >= 0) ++pos_;
  if (first == '0') {
    if (is_digit(peek())) return fail_next(syntax::invalid_number);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail_here(syntax::invalid_number);
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail_next(syntax::invalid_number);
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int c = peek();
    if (c >= 0) ++pos_;
    if (!is_digit(c)) return fail_here(syntax::invalid_number);
    while (is_digit(peek())) ++pos_;
  }
  if (check_range) {
    const std::string copy(text_.substr(start, pos_ - start));
    // Only infinity is rejected, so a number too small for a double passes here as well.
    if (std::isinf(std::strtod(copy.c_str(), nullptr))) return fail_here(syntax::number_out_of_range);
  }
  return true;
}

// Each outer round reads one value, and the inner loop then handles the commas and closing
// brackets behind it. For [1,{}] the stack goes '[', then '[{' after the comma, back to '[' at
// '}', and is empty at ']', which ends the call.
bool TextCursor::skip_value(bool check_number_range) {
  // Open containers as a stack of '[' / '{'; no recursion, so depth costs only bytes.
  skip_stack_.clear();
  const bool counted = options_.skipped_values_count;
  bool opened = false;
  for (;;) {
    int c = peek_ws();
    opened = false;
    switch (c) {
      case -1: return fail_next(syntax::eof_value);
      case 'n': ++pos_; if (!parse_literal("ull")) return false; break;
      case 't': ++pos_; if (!parse_literal("rue")) return false; break;
      case 'f': ++pos_; if (!parse_literal("alse")) return false; break;
      case '"': if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (counted) {
          // enter() consumes the bracket itself, so only the other branch advances pos_. Each unit
          // taken here is given back by leave() when the container closes.
          if (!enter()) return false;
        } else {
          ++pos_;
        }
        skip_stack_.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number(check_number_range)) return false;
          break;
        }
        return fail_next(syntax::expected_value);
    }
    // After a value (or just after an opening bracket): close what ends here.
    bool accept_comma = !opened;
    for (;;) {
      // Returns before looking for white space, so the cursor stays directly behind the skipped
      // value.
      if (skip_stack_.empty()) return true;
      char frame = skip_stack_.back();
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        const int after = peek_ws();
        // Only the matching bracket makes this a trailing comma; in "[1,}" the next round reports
        // a missing value.
        if ((after == ']' && frame == '[') || (after == '}' && frame == '{')) {
          return fail_next(syntax::trailing_comma);
        }
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        skip_stack_.pop_back();
        if (counted) leave();
        // A closed container is itself a finished value of its parent, so a comma may follow it.
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_next(frame == '[' ? syntax::eof_list : syntax::eof_object);
      if (accept_comma) {
        return fail_next(frame == '[' ? syntax::expected_list_comma : syntax::expected_object_comma);
      }
      // Reached only right after an opening bracket with something other than its closing one: the
      // first item starts here.
      break;
    }
    // In an object, the key and colon are consumed here, so the outer loop always starts at a
    // value.
    if (skip_stack_.back() == '{') {
      int k = peek_ws();
      if (k != '"') return fail_next(k < 0 ? syntax::eof_object : syntax::key_must_be_string);
      if (!skip_string()) return false;
      if (!read_colon()) return false;
    }
  }
}

// Returns false on every path, so a caller can return its result directly. A malformed value
// reports its own syntax error in place of the type error. White space must already be skipped,
// since peek() does not do it.
bool TextCursor::fail_invalid_type(std::string_view expected) {
  int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_literal("ull")) return false;
      return fail_here(invalid_type(Unexpected::null(), expected));
    case 't':
      ++pos_;
      if (!parse_literal("rue")) return false;
      return fail_here(invalid_type(Unexpected::of_bool(true), expected));
    case 'f':
      ++pos_;
      if (!parse_literal("alse")) return false;
      return fail_here(invalid_type(Unexpected::of_bool(false), expected));
    case '"': {
      std::string_view s;
      if (!parse_string(s)) return false;
      return fail_here(invalid_type(Unexpected::of_string(s), expected));
    }
    // Brackets are not consumed, which puts the error before them.
    case '[': return fail_here(invalid_type(Unexpected::sequence(), expected));
    case '{': return fail_here(invalid_type(Unexpected::map(), expected));
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        return fail_here(invalid_type(n.unexpected(), expected));
      }
      return fail_next(syntax::expected_value);
  }
}

// Does not return the nesting unit that enter() took; that is left to leave(), as in end_map.
bool TextCursor::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    // The comma is consumed, so the position is that of the byte after it: "]" means a trailing
    // comma, anything else means unread elements.
    return fail_next(peek_ws() == ']' ? syntax::trailing_comma : syntax::trailing_characters);
  }
  return fail_next(c < 0 ? syntax::eof_list : syntax::trailing_characters);
}

bool TextCursor::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return true;
  }
  // The comma is not consumed here, so the error points at the comma, and what follows it makes no
  // difference.
  if (c == ',') return fail_next(syntax::trailing_comma);
  return fail_next(c < 0 ? syntax::eof_object : syntax::trailing_characters);
}

}  // namespace tavo::json
