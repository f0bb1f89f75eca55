// Key chords with their modifier lists (MCP tools, the host's key-combination request) and
// the PIN rule. Input: the key text, then modifier names, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/key_chord/key_chord.hpp"
#include "proto/pin/strong_pin.hpp"

using namespace tavo::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 12) {
    const std::size_t nul = text.find('\0', start);
    parts.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::vector<std::string> modifiers(parts.begin() + 1, parts.end());
  if (auto parsed = key_chord::parse_key_chord(parts[0], modifiers)) {
    if (const auto* chord = std::get_if<key_chord::HidChord>(&*parsed)) {
      // The canonical text of a chord parses again to the same usage, without left/right.
      const auto again = key_chord::parse_key_chord(chord->canonical, {});
      if (!again) __builtin_trap();
      const auto* same = std::get_if<key_chord::HidChord>(&*again);
      if (same != nullptr && same->hid_usage != chord->hid_usage) __builtin_trap();
    }
  }
  if (auto pin = pin::validate_strong_security_pin(text)) {
    if (pin->size() < 8 || pin->size() > 64) __builtin_trap();
  }
  return 0;
}
