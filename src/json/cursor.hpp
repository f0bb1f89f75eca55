#pragma once
// A byte cursor over one JSON text with the exact syntax errors and positions that
// readers report. It tokenises only: records are read by read_record.hpp on top of it.
//
// Every reading call returns true on success; on failure it returns false and leaves
// one positioned ReadError in error(). After a failure the cursor must not be used
// for further reading. Nothing here recurses: skipping a value is iterative.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/read_error.hpp"

namespace tavo::json {

struct ReadOptions {
  /// Arrays and objects that may be open at once, plus one: opening a container when a
  /// single unit is left fails with "recursion limit exceeded".
  int depth_budget = 128;
  /// Whether values skipped under unknown keys take from the budget (request texts) or
  /// may nest without limit (records and events).
  bool skipped_values_count = false;
  /// For texts handed over as bytes: strings must be valid UTF-8.
  bool validate_utf8 = false;
};

/// A JSON number as the reader sees it: a non-negative integer that fits 64 bits, a
/// negative one that fits, or a double (fraction, exponent, -0, or too many digits).
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Unexpected unexpected() const {
    switch (kind) {
      case Kind::u64: return Unexpected::of_u64(u);
      case Kind::i64: return Unexpected::of_i64(i);
      case Kind::f64: break;
    }
    return Unexpected::of_f64(f);
  }
};

class TextCursor {
 public:
  explicit TextCursor(std::string_view text, ReadOptions options = {})
      : text_(text), remaining_depth_(options.depth_budget), options_(options) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  const ReadOptions& options() const { return options_; }

  /// The failure once a call returned false.
  ReadError& error() { return error_; }

  /// Skips white space; the next byte, or -1 at the end of the text.
  int peek_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  /// The next byte without skipping, or -1 at the end.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void bump() { ++pos_; }

  // Failures; each returns false.
  /// Positioned at the current offset (after what was consumed).
  bool fail_here(std::string message) { return fail_at(pos_, std::move(message)); }
  bool fail_here(std::string_view message) { return fail_at(pos_, std::string(message)); }
  /// Positioned just after the next byte (or at the end): the byte's own column.
  bool fail_next(std::string_view message) {
    return fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::string(message));
  }
  bool fail_at(std::size_t offset, std::string message);
  /// Gives a position-less error the current position (an error that has one keeps it).
  void place_error_here();

  /// A place to come back to: a list read entry by entry returns to the start of an
  /// entry that failed, with the failure cleared, and skips that entry.
  struct Mark {
    std::size_t pos;
    int depth;
  };
  Mark mark() const { return {pos_, remaining_depth_}; }
  void rewind(Mark m) {
    pos_ = m.pos;
    remaining_depth_ = m.depth;
    error_ = ReadError{};
  }

  /// At '[' or '{': takes one unit of the nesting budget and consumes the bracket.
  bool enter() {
    if (--remaining_depth_ <= 0) return fail_next(syntax::recursion_limit);
    ++pos_;
    return true;
  }
  void leave() { ++remaining_depth_; }

  /// At '"': reads and decodes a string. The view stays valid until the next string is
  /// read (it may point into the text or into the cursor's scratch buffer).
  bool parse_string(std::string_view& out) {
#if defined(__SSE2__)
    // Most keys and many values are short and plain: one 16-byte look finds their end.
    if (text_.size() - pos_ > 16 && !options_.validate_utf8) {
      const char* p = text_.data() + pos_ + 1;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i below_space = _mm_set1_epi8(0x1F);
      const __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i stop = _mm_or_si128(_mm_or_si128(quote, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), ctrl);
      const int stops = _mm_movemask_epi8(stop);
      if (stops != 0 && (_mm_movemask_epi8(quote) & stops & -stops) != 0) {
        const auto len = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
        out = std::string_view(p, len);
        pos_ += len + 2;
        return true;
      }
    }
#endif
    return parse_string_slow(out);
  }
  /// At '-' or a digit.
  bool parse_number(Number& out);
  /// After the first letter of true/false/null was consumed: the rest of the word.
  bool parse_literal(std::string_view rest) {
    if (text_.size() - pos_ >= rest.size() && text_.compare(pos_, rest.size(), rest) == 0) {
      pos_ += rest.size();
      return true;
    }
    return parse_literal_slow(rest);
  }
  /// Reads one value of any kind, checks it and drops it. Numbers beyond the double range
  /// pass as an unknown key's value does, unless `check_number_range`.
  bool skip_value(bool check_number_range = false);
  /// At a value of the wrong kind: reads it and fails with "invalid type: {found},
  /// expected {expected}", positioned after a scalar or before a bracket; a byte that
  /// starts no value fails with "expected value".
  bool fail_invalid_type(std::string_view expected);
  /// Skips white space and reads ':'.
  bool read_colon() {
    int c = peek_ws();
    if (c == ':') {
      ++pos_;
      return true;
    }
    return fail_next(c < 0 ? syntax::eof_object : syntax::expected_colon);
  }
  /// After a finished document value: only white space may follow.
  bool finish() {
    if (peek_ws() < 0) return true;
    return fail_next(syntax::trailing_characters);
  }

  /// The separator before the next array element: skips white space and the comma every
  /// element but the first needs; false with an error (a missing comma, a trailing one, the
  /// end of the input), or sets `more` to false at ']' (not consumed).
  bool next_element(bool& first, bool& more) { return next_item(']', first, more); }
  /// The separator and key before the next object member; at '}' sets `more` to false
  /// (not consumed). The key view follows parse_string's rules.
  bool next_key(bool& first, bool& more, std::string_view& key) {
    if (!next_item('}', first, more)) return false;
    if (!more) return true;
    if (peek() != '"') return fail_next(syntax::key_must_be_string);
    return parse_string(key);
  }
  /// After the last member or element: consumes the closing bracket or brace. A comma
  /// there fails with "trailing comma" or "trailing characters".
  bool end_seq();
  bool end_map();

 private:
  /// The separator before the next item of the container that `close` ends.
  bool next_item(char close, bool& first, bool& more) {
    const bool list = close == ']';
    int c = peek_ws();
    if (c == close) {
      more = false;
      return true;
    }
    if (c == ',' && !first) {
      ++pos_;
      c = peek_ws();
    } else if (c < 0) {
      return fail_next(list ? syntax::eof_list : syntax::eof_object);
    } else if (!first) {
      return fail_next(list ? syntax::expected_list_comma : syntax::expected_object_comma);
    }
    first = false;
    if (c == close) return fail_next(syntax::trailing_comma);
    if (c < 0) return fail_next(syntax::eof_value);
    more = true;
    return true;
  }
  bool parse_string_slow(std::string_view& out);
  bool parse_literal_slow(std::string_view rest);
  bool parse_escape();
  bool skip_string();
  bool skip_number(bool check_range);
  bool decode_hex(std::uint16_t& out);
  bool check_utf8(std::string_view s);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_;
  ReadOptions options_;
  std::string scratch_;
  std::vector<char> skip_stack_;
  ReadError error_;
};

}  // namespace tavo::json
