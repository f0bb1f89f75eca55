/*
 * Builds the message texts of read errors by appending to plain strings. A found value arrives as
 * an Unexpected, describe turns it into words with float_text or quoted_debug where its kind needs
 * them, and invalid_type and invalid_value add a prefix and the expectation. Quoted strings pass
 * through a UTF-8 decoder and the generated range table, which help decide what is escaped. A
 * position is joined on only in ReadError::text.
 */
#include "json/read_error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/escape_table.hpp"

namespace tavo::json {

namespace {

template <class Int>
void append_decimal(std::string& out, Int v) {
  // The longest 64-bit decimal has 20 characters, sign included, so 24 bytes suffice and the error
  // code of the result needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool escaped_code_point(std::uint32_t cp) {
  const CodePointRange* begin = kEscapedCodePoints;
  const CodePointRange* end = kEscapedCodePoints + kEscapedCodePointCount;
  // Finds the first range that starts above cp; as the ranges are sorted and disjoint, only the
  // one before it can hold cp. A cp below the first range gives begin, which has no predecessor.
  auto it = std::upper_bound(begin, end, cp,
                             [](std::uint32_t v, const CodePointRange& r) { return v < r.first; });
  return it != begin && cp <= (it - 1)->last;
}

// Decodes one UTF-8 sequence at s[i]; an invalid sequence yields U+FFFD for one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // The bytes E2 82 AC build up as 0x2, 0x82, 0x20AC.
  std::uint32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len, so overlong forms are refused: C0
  // 80 would decode to 0. A failure consumes one byte only, so the 80 is then judged alone and C0
  // 80 yields U+FFFD twice.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

std::string ReadError::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  append_decimal(out, line);
  out += " column ";
  append_decimal(out, column);
  return out;
}

std::string float_text(double value) {
  // Negative zero compares equal to 0, so signbit is what tells the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // std::from_chars takes a minus sign but no plus, so without this step an exponent of +03 would
  // stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int n = static_cast<int>(digits.size());
  // The value is the digits with a point after the first, times 10 to the power exp. 1500 has
  // digits 15 and exp 3, so two zeros and .0 follow; 12.5 has 125 and exp 1, so the point goes
  // after two digits; 0.00015 has 15 and exp -4, so three zeros stand between the point and the
  // digits.
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  // Writing the parsed exponent again drops the zero padding of std::to_chars: 1.5e-07 becomes
  // 1.5e-7.
  append_decimal(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
  return out;
}

std::string quoted_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (escaped_code_point(cp)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else if (cp == 0xFFFD) {
      out += "\xEF\xBF\xBD";  // also stands for a byte that is not UTF-8
    } else {
      // The bytes are taken from the input as they stood; here next_code_point has accepted start
      // to i as one sequence, so nothing needs encoding again.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string describe(const Unexpected& v) {
  using K = Unexpected::Kind;
  std::string out;
  switch (v.kind) {
    case K::null: return "null";
    case K::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case K::unsigned_int:
      out = "integer `";
      append_decimal(out, v.u);
      out += '`';
      return out;
    case K::signed_int:
      out = "integer `";
      append_decimal(out, v.i);
      out += '`';
      return out;
    case K::floating: return "floating point `" + float_text(v.f) + "`";
    case K::string: return "string " + quoted_debug(v.s);
    case K::sequence: return "sequence";
    case K::map: return "map";
  }
  return {};
}

namespace {

// For instance, invalid_type with the signed value -5 and the expectation "string or map" gives:
// invalid type: integer `-5`, expected string or map.
std::string found_expected(std::string_view what, const Unexpected& found, std::string_view expected) {
  std::string out(what);
  out += describe(found);
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return found_expected("invalid type: ", found, expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return found_expected("invalid value: ", found, expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  std::string out = "invalid length ";
  append_decimal(out, count);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += name;
  // The backquote before the name is still open here, so both continuations begin with the closing
  // one.
  if (names.empty()) {
    out += "`, there are no variants";
    return out;
  }
  out += "`, expected ";
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) out += ", ";
      quoted(names[k]);
    }
  }
  return out;
}

std::string struct_with_elements(std::string_view expecting, std::size_t count) {
  std::string out(expecting);
  out += " with ";
  append_decimal(out, count);
  out += count == 1 ? " element" : " elements";
  return out;
}

std::string elements_in_sequence(std::size_t count) {
  std::string out;
  append_decimal(out, count);
  out += count == 1 ? " element in sequence" : " elements in sequence";
  return out;
}

}  // namespace tavo::json
