#include "proto/key_chord/key_chord.hpp"

#include "base/utf8.hpp"

namespace tavo::proto::key_chord {

namespace {

constexpr std::size_t kMaxKeyBytes = 128;
constexpr std::size_t kMaxModifiers = 8;

constexpr std::string_view kEmptyKey =
    "key must not be empty (examples: 'enter', 'Escape', 'Tab', 'Ctrl+C', 'ctrl_m', 'Alt+F4', "
    "or key='l' with modifiers=['Control'])";
constexpr std::string_view kKeyTooLong = "key string exceeds maximum length (128 bytes)";
constexpr std::string_view kTooManyModifiers = "modifiers[] exceeds maximum length (8 items)";

// A named action's canonical name and the further names that stand for it.
struct ActionGroup {
  std::string_view canonical;
  std::string_view also[2] = {};
};

constexpr ActionGroup kActions[] = {
    {"cut"},
    {"copy"},
    {"paste"},
    {"undo"},
    {"redo"},
    {"save"},
    {"find"},
    {"select_all"},
    {"lock_screen", {"win_l"}},
    {"show_desktop", {"win_d"}},
    {"mission_control", {"win_tab", "task_view"}},
    {"start_menu", {"spotlight"}},
    {"task_manager", {"force_quit"}},
    {"ctrl_alt_del", {"ctrl_alt_delete"}},
    {"release_all_modifiers", {"release_all"}},
    {"sleep", {"suspend"}},
    {"hibernate"},
    {"wake_screen"},
    {"screenshot"},
    {"notifications"},
    {"close_window"},
    {"minimize_window"},
    {"host_mute_on"},
    {"host_mute_off"},
};

std::optional<NamedAction> named_action(std::string_view text) {
  std::string name = ascii_lower(text);
  for (char& c : name) {
    if (c == '+' || c == '-') c = '_';
  }
  for (const ActionGroup& a : kActions) {
    if (a.canonical == name || a.also[0] == name || (!a.also[1].empty() && a.also[1] == name)) {
      return NamedAction{a.canonical};
    }
  }
  return std::nullopt;
}

HidChord chord(const BaseHidKey& key, std::uint8_t mask) {
  return {format_canonical_chord(mask, key.canonical), key.usage, mask};
}

}  // namespace

std::string format_canonical_chord(std::uint8_t mask, std::string_view key) {
  std::string out;
  auto add = [&](std::uint8_t bits, std::string_view name) {
    if ((mask & bits) == 0) return;
    out += name;
    out += '+';
  };
  add(0x11, "ctrl");
  add(0x44, "alt");
  add(0x22, "shift");
  add(0x88, "meta");
  out += key;
  return out;
}

std::optional<HidChord> try_parse_split_chord(std::string_view text, std::uint8_t mask) {
  std::string_view key_part;
  std::string_view modifier_part;
  if (text.size() > 1 && text.ends_with("++")) {
    key_part = text.substr(text.size() - 1);
    modifier_part = text.substr(0, text.size() - 2);
  } else {
    const std::size_t plus = text.rfind('+');
    if (plus == std::string_view::npos) return std::nullopt;
    key_part = text.substr(plus + 1);
    modifier_part = text.substr(0, plus);
  }
  while (true) {
    const std::size_t plus = modifier_part.find('+');
    const auto bit = parse_modifier_bit(modifier_part.substr(0, plus));
    if (!bit) return std::nullopt;
    mask |= *bit;
    if (plus == std::string_view::npos) break;
    modifier_part.remove_prefix(plus + 1);
  }
  const auto key = parse_base_hid_key(key_part);
  if (!key) return std::nullopt;
  // The "+" key given after "++" is the equal key itself, not the shifted character.
  if (trim_white_space(key_part) != "+") mask |= key->implied_modifiers;
  return chord(*key, mask);
}

std::optional<HidChord> try_parse_prefix_modifiers(std::string_view text, char separator,
                                                   std::uint8_t mask) {
  std::string_view rest = trim_white_space(text);
  // Peel one modifier off the front, then try what remains as a whole key name.
  while (true) {
    const std::size_t sep = rest.find(separator);
    if (sep == std::string_view::npos) return std::nullopt;
    const auto bit = parse_modifier_bit(rest.substr(0, sep));
    const std::string_view after = trim_white_space(rest.substr(sep + 1));
    if (!bit || after.empty()) return std::nullopt;
    mask |= *bit;
    rest = after;
    if (const auto key = parse_base_hid_key(rest)) {
      return chord(*key, static_cast<std::uint8_t>(mask | key->implied_modifiers));
    }
  }
}

Result<ParsedKeyAction> parse_key_chord(std::string_view key,
                                        std::span<const std::string> modifiers) {
  const std::string_view text = trim_white_space(key);
  if (text.empty()) return fail(std::string(kEmptyKey));
  if (text.size() > kMaxKeyBytes) return fail(std::string(kKeyTooLong));
  if (modifiers.size() > kMaxModifiers) return fail(std::string(kTooManyModifiers));

  std::uint8_t listed = 0;
  for (const std::string& m : modifiers) {
    const auto bit = parse_modifier_bit(m);
    if (!bit) {
      return fail("unsupported modifier '" + m +
                  "' in modifiers[]; valid values: 'ctrl'/'Control', 'alt'/'Alt', "
                  "'shift'/'Shift', 'meta'/'Meta'/'cmd'/'win'");
    }
    listed |= *bit;
  }

  if (listed == 0) {
    if (auto action = named_action(text)) return *action;
  }
  if (const auto base = parse_base_hid_key(text)) {
    return chord(*base, static_cast<std::uint8_t>(listed | base->implied_modifiers));
  }
  if (text.find('+') != std::string_view::npos) {
    if (auto c = try_parse_split_chord(text, listed)) return *std::move(c);
  }
  const char separator = text.find('_') != std::string_view::npos   ? '_'
                         : text.find('-') != std::string_view::npos ? '-'
                                                                    : '\0';
  if (separator != '\0') {
    if (auto c = try_parse_prefix_modifiers(text, separator, listed)) return *std::move(c);
  }
  return fail("unsupported key or chord '" + std::string(text) +
              "'; valid examples: 'enter', 'Escape', 'Tab', 'Backspace', 'Delete', "
              "'Up'/'Down'/'Left'/'Right', 'Page_Up', 'F1'..'F12', 'Ctrl+C', 'ctrl_m', "
              "'Ctrl+Shift+I', 'Alt+Tab', 'Cmd+V', or key='l' with modifiers=['Control']");
}

}  // namespace tavo::proto::key_chord
