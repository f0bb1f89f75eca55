#pragma once
// Key names and modifier names of key chords. Usages are those of the Keyboard/Keypad
// page (0x07) of the USB HID Usage Tables; modifier bits follow the HID keyboard report's
// modifier byte (bit n is the key of usage 0xE0 + n).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::proto::key_chord {

struct BaseHidKey {
  std::uint16_t usage = 0;
  std::uint8_t implied_modifiers = 0;  // 0x02 (left shift) for shifted characters
  std::string_view canonical;          // "a", "enter", "page_up", ...

  friend bool operator==(const BaseHidKey&, const BaseHidKey&) = default;
};

/// The key a name stands for: one printable ASCII character as it is, or a longer name
/// with ASCII case ignored and "-" read as "_". White space around it is trimmed.
std::optional<BaseHidKey> parse_base_hid_key(std::string_view text);

/// The single mask bit of a modifier name (trimmed, ASCII case ignored), or none.
std::optional<std::uint8_t> parse_modifier_bit(std::string_view text);

}  // namespace tavo::proto::key_chord
