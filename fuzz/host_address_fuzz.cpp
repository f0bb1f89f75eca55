// Host addresses as a person types them (or a page, a bookmark or a launch link hands them
// over): what is dialled reads again as itself, two forms of one address compare equal both
// ways, and every refusal is coded, bounded words that show as they are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/connect/host_address.hpp"
#include "base/utf8.hpp"

using namespace tavo::app::connect;

namespace {

// Every character of `text` shows as itself: named_character quotes it.
bool shows_as_itself(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (!named_character(text, i).starts_with('\'')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A first line is one text, the rest another one it is compared with.
  const std::size_t split = input.find('\n');
  const std::string_view text = input.substr(0, split);
  const std::string_view other = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const auto read = read_host_address(text);
  if (read) {
    // The dialled form always names its port, is printable ASCII and reads back unchanged.
    if (read->size() > kMaxHostAddressChars + 8) __builtin_trap();
    if (read->rfind(':') == std::string::npos) __builtin_trap();
    for (const char c : *read)
      if (c <= ' ' || c > '~') __builtin_trap();
    const auto again = read_host_address(*read);
    if (!again || *again != *read) __builtin_trap();
    if (!same_host_address(text, *read) || !same_host_address(*read, text)) __builtin_trap();
    // What was saved for an address is found by any form of it.
    if (!names_saved_address(text, *read) || !names_saved_address(*read, text)) __builtin_trap();
  } else {
    // A refusal begins with its code and holds nothing that hides or reorders its words.
    if (!read.error().starts_with("ADDRESS_")) __builtin_trap();
    if (!tavo::is_valid_utf8(read.error())) __builtin_trap();
    if (!shows_as_itself(read.error())) __builtin_trap();
    if (read.error().size() > 2 * kMaxHostAddressChars + 400) __builtin_trap();
    if (same_host_address(text, text)) __builtin_trap();
  }
  // The comparison is symmetric, and finding a saved address holds at least where it does.
  if (same_host_address(text, other) != same_host_address(other, text)) __builtin_trap();
  if (same_host_address(text, other) && !names_saved_address(text, other)) __builtin_trap();
  return 0;
}
