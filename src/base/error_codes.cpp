/*
 * Peels codes off the front of an error text one at a time: a letter-led word directly followed by
 * a colon counts as a code, and the trimmed text behind it is the input of the next step.
 */
#include "base/error_codes.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavo {

std::optional<std::string_view> after_error_code(std::string_view error_text) {
  const std::string_view t = trim_white_space(error_text);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (t.empty() || !letter(t.front())) return std::nullopt;
  std::size_t n = 1;
  while (n < t.size() && (letter(t[n]) || (t[n] >= '0' && t[n] <= '9') || t[n] == '_')) ++n;
  // The word has to end right at the colon, so "open failed: x" stops at the space and has no
  // code.
  if (n >= t.size() || t[n] != ':') return std::nullopt;
  return trim_white_space(t.substr(n + 1));
}

std::vector<std::string_view> leading_error_codes(std::string_view error_text) {
  std::vector<std::string_view> codes;
  std::string_view rest = trim_white_space(error_text);
  while (codes.size() < kMaxLeadingErrorCodes) {
    const auto after = after_error_code(rest);
    if (!after) break;
    codes.push_back(rest.substr(0, rest.find(':')));
    rest = *after;
  }
  return codes;
}

bool has_leading_error_code(std::string_view error_text, std::string_view code) {
  return std::ranges::any_of(leading_error_codes(error_text), [&](std::string_view c) { return ascii_iequals(c, code); });
}

}  // namespace tavo
