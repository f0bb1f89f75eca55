/*
 * Turns a release text into four numbers that compare part by part, from major to build. The text
 * is cleaned first, then a loop cuts off one part at a time, and one bad part rejects the whole
 * text.
 */
#include "proto/policy/version_quad.hpp"

#include "base/utf8.hpp"

namespace tavo::proto::policy {
namespace {

std::string_view drop_leading_v(std::string_view s) {
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return s;
}

std::optional<std::uint32_t> read_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `v` is below 2^32 before the next multiplication and the 64-bit
    // sum cannot wrap.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<VersionQuad> parse_version_quad(std::string_view text) {
  std::string_view s = drop_leading_v(trim_white_space(text));
  // Without a suffix the search gives npos and substr keeps everything; "1.2.3-beta" becomes
  // "1.2.3".
  s = trim_white_space(s.substr(0, s.find_first_of("-+")));
  VersionQuad out{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = s.find('.');
    // Stops a fifth part before it is written past the array; "1.2.3.4." fails here too.
    if (count == out.size()) return std::nullopt;
    const auto part = read_part(s.substr(0, dot));
    if (!part) return std::nullopt;
    out[count++] = *part;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (count < 2) return std::nullopt;
  return out;
}

}  // namespace tavo::proto::policy
