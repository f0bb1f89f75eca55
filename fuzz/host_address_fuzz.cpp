// Host addresses as a person types them (or a page, a bookmark or a launch link hands them
// over): what is dialled reads again as itself, and every refusal is coded, bounded words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/connect/host_address.hpp"
#include "base/utf8.hpp"

using namespace tavo::app::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = read_host_address(text);
  if (read) {
    // The dialled form always names its port and is one a reader takes back unchanged.
    if (read->size() > kMaxHostAddressBytes + 8) __builtin_trap();
    if (read->rfind(':') == std::string::npos) __builtin_trap();
    const auto again = read_host_address(*read);
    if (!again || *again != *read) __builtin_trap();
    if (!same_host_address(text, *read)) __builtin_trap();
  } else {
    // A refusal begins with its code and shows no byte that is not text.
    if (!read.error().starts_with("ADDRESS_")) __builtin_trap();
    if (!tavo::is_valid_utf8(read.error())) __builtin_trap();
    if (read.error().size() > 2 * kMaxHostAddressBytes + 400) __builtin_trap();
  }
  return 0;
}
