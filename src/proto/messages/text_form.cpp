#include "proto/messages/text_form.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <variant>

#include "proto/messages/record_text_form.hpp"

namespace tavo::proto::messages {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "proto/messages/unicode_escapes.inc"
};

bool needs_unicode_escape(char32_t cp) {
  const auto* it = std::upper_bound(
      std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return it != std::begin(kEscapedRanges) && cp <= std::prev(it)->last;
}

constexpr char kHex[] = "0123456789abcdef";

/// Decodes one UTF-8 sequence at `p`; returns its length, or 0 when the bytes there are
/// not a well-formed sequence (overlong forms, surrogates and values past U+10FFFF
/// included).
std::size_t decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_hex_escape(std::string& out, char32_t cp) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out.append("\\u{");
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p != end) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(p, end, cp);
    if (len == 0) {
      const char bad[4] = {'\\', 'x', kHex[*p >> 4], kHex[*p & 0xF]};
      out.append(bad, sizeof bad);
      ++p;
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (needs_unicode_escape(cp)) {
          append_hex_escape(out, cp);
        } else {
          out.append(reinterpret_cast<const char*>(p), len);
        }
    }
    p += len;
  }
  out.push_back('"');
}

void append_masked_secret(std::string& out, std::string_view s) {
  // Short secrets show nothing of themselves; long ones a prefix too short to be of use.
  constexpr std::size_t kShown = 4;
  constexpr std::size_t kShowFrom = 16;
  std::string_view shown;
  if (s.size() >= kShowFrom) {
    shown = s.substr(0, kShown);
    // Never cut a UTF-8 sequence in two.
    while (!shown.empty() && (static_cast<unsigned char>(s[shown.size()]) & 0xC0) == 0x80) {
      shown.remove_suffix(1);
    }
  }
  std::string quoted;
  append_debug_string(quoted, shown);
  quoted.insert(quoted.size() - 1, "\xe2\x80\xa6");  // an ellipsis before the closing quote
  out.append(quoted);
  out.append(" (");
  json::append_unsigned(out, s.size());
  out.append(" bytes)");
}

namespace {

// Shortest form of the value in its own width: 0.1f prints as 0.1, not as its double.
template <class F>
void append_debug_floating(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(v);
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    const std::string_view text(buf, end - buf);
    out.append(text);
    if (text.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // 1.5e-5 and 1e20: no '+' and no leading zeros in the exponent.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, end - buf);
  const std::size_t e = text.find('e');
  out.append(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  } else if (exponent.front() == '-') {
    out.push_back('-');
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out.append(exponent);
}

}  // namespace

void append_debug_float(std::string& out, float v) { append_debug_floating(out, v); }

void append_debug_float(std::string& out, double v) { append_debug_floating(out, v); }

std::string event_text_form(const TrpRpcMessage& message) {
  std::string out;
  std::visit(
      [&](const auto& variant) {
        append_record_text_form(out, std::remove_cvref_t<decltype(variant)>::variant_name,
                                variant);
      },
      message);
  return out;
}

}  // namespace tavo::proto::messages
