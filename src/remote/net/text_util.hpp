#pragma once
// Small text helpers of the transport: byte views of texts, ASCII case folding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo::remote::net {

inline std::span<const std::uint8_t> as_bytes_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

/// Replaces every occurrence of `what` in `text` by `with` (nothing when `what` is empty).
inline void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavo::remote::net
