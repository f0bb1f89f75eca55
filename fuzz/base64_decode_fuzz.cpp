// The lenient base64 decoder: whatever it accepts re-encodes to a text it decodes alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/ws/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = tavo::remote::ws::base64_decode(text);
  if (!bytes) return 0;
  if (bytes->size() > size) __builtin_trap();
  auto again = tavo::remote::ws::base64_decode(tavo::remote::ws::base64_encode(*bytes));
  if (!again || *again != *bytes) __builtin_trap();
  return 0;
}
