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

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavo::remote::net
