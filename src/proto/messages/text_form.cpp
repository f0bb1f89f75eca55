#include "proto/messages/text_form.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>

#include "json/read_error.hpp"
#include "proto/messages/record_text_form.hpp"

namespace tavo::proto::messages {

void append_debug_string(std::string& out, std::string_view s) {
  out.append(json::quoted_debug(s));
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
  append_debug_string(out, shown);
  out.insert(out.size() - 1, "\xe2\x80\xa6");  // an ellipsis before the closing quote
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
