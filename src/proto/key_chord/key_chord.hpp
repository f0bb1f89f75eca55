#pragma once
// Key chords: a text naming one key press with the modifiers held during it ("Ctrl+C",
// "ctrl_m", "Alt+F4", or "l" with the modifier list ["Control"]), or one named system
// action ("lock_screen", "copy"). The canonical chord text is what travels to a host; the
// usage and the modifier mask serve sending the chord as HID key packets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "proto/key_chord/key_names.hpp"

namespace tavo::proto::key_chord {

struct HidChord {
  std::string canonical;  // "ctrl+shift+page_up"
  std::uint16_t hid_usage = 0;
  std::uint8_t modifier_bits = 0;

  friend bool operator==(const HidChord&, const HidChord&) = default;
};

struct NamedAction {
  std::string_view name;  // one of the canonical action names (static storage)

  friend bool operator==(const NamedAction&, const NamedAction&) = default;
};

using ParsedKeyAction = std::variant<HidChord, NamedAction>;

/// Parses a key text with an optional list of modifier names (at most 8; the key at most
/// 128 bytes once trimmed). Without listed modifiers a named action wins; otherwise the
/// whole text as a key name, then "mod+mod+key", then "mod_key" / "mod-key". Fails with
/// the error text shown to the user.
Result<ParsedKeyAction> parse_key_chord(std::string_view key, std::span<const std::string> modifiers);

/// "mod+mod+key": every piece before the last "+" a modifier name ("ctrl++" is control
/// with the "+" key, without its implied shift). None when any piece does not fit.
std::optional<HidChord> try_parse_split_chord(std::string_view text, std::uint8_t mask);

/// "mod<sep>mod<sep>key", trying the whole rest as a key name before peeling off another
/// modifier, so key names holding the separator stay whole. None when it does not fit.
std::optional<HidChord> try_parse_prefix_modifiers(std::string_view text, char separator,
                                                   std::uint8_t mask);

/// "ctrl", "alt", "shift", "meta" for the set bits of either side, then `key`, joined by
/// "+".
std::string format_canonical_chord(std::uint8_t mask, std::string_view key);

}  // namespace tavo::proto::key_chord
