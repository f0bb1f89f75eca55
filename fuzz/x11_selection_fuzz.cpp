// A selection's text comes from another X client, in the encoding and format it claims:
// whatever it sends becomes valid UTF-8 or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "platform/x11_clipboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto encoding = static_cast<tavo::platform::SelectionEncoding>(data[0] % 3);
  const int format = data[1] % 2 == 0 ? 8 : data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto text = tavo::platform::selection_text(encoding, format, bytes);
  if (text && !tavo::is_valid_utf8(*text)) __builtin_trap();
  return 0;
}
