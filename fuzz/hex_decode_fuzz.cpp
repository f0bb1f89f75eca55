/*
 * Feeds the input as text to the hex decoder and, when it is accepted, requires the encoded bytes
 * to give that text back in lower case.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tavo::hex_decode(text);
  if (decoded) {
    // Whatever decodes must encode back to the same text, up to case.
    const auto again = tavo::hex_encode(*decoded);
    // Equal lengths must be settled first, because the loop indexes again by text's positions.
    if (again.size() != text.size()) __builtin_trap();
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (c != again[i]) __builtin_trap();
    }
  }
  return 0;
}
