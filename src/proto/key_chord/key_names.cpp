#include "proto/key_chord/key_names.hpp"

#include <array>
#include <string>

#include "base/utf8.hpp"

namespace tavo::proto::key_chord {

namespace {

constexpr std::uint8_t kShift = 0x02;

// A key's canonical name, its usage and the further names it is known by (separated by
// blanks). `shifted` names mean the same key with left shift implied.
struct KeyGroup {
  std::string_view canonical;
  std::uint16_t usage;
  std::string_view aliases;
  std::string_view shifted = {};
};

constexpr KeyGroup kKeys[] = {
    {"enter", 0x28, "return ret cr lf"},
    {"escape", 0x29, "esc"},
    {"backspace", 0x2A, "bksp bs"},
    {"tab", 0x2B, ""},
    {"space", 0x2C, "spacebar spc"},
    {"minus", 0x2D, "dash hyphen"},
    {"equal", 0x2E, "equals", "plus"},
    {"bracket_left", 0x2F, "bracketleft left_bracket lbracket"},
    {"bracket_right", 0x30, "bracketright right_bracket rbracket"},
    {"backslash", 0x31, "bslash"},
    {"semicolon", 0x33, ""},
    {"quote", 0x34, "apostrophe single_quote"},
    {"backquote", 0x35, "backtick grave", "tilde"},
    {"comma", 0x36, ""},
    {"period", 0x37, "dot"},
    {"slash", 0x38, "forward_slash forwardslash"},
    {"caps_lock", 0x39, "capslock caps"},
    {"print_screen", 0x46, "printscreen prtsc prtscr sysrq"},
    {"scroll_lock", 0x47, "scrolllock"},
    {"pause", 0x48, "break"},
    {"insert", 0x49, "ins"},
    {"home", 0x4A, ""},
    {"page_up", 0x4B, "pageup pgup prior"},
    {"delete", 0x4C, "del forward_delete forwarddelete"},
    {"end", 0x4D, ""},
    {"page_down", 0x4E, "pagedown pgdn next"},
    {"right", 0x4F, "arrow_right arrowright"},
    {"left", 0x50, "arrow_left arrowleft"},
    {"down", 0x51, "arrow_down arrowdown"},
    {"up", 0x52, "arrow_up arrowup"},
    {"num_lock", 0x53, "numlock"},
    {"kp_divide", 0x54, "numpad_divide numpaddivide"},
    {"kp_multiply", 0x55, "numpad_multiply numpadmultiply"},
    {"kp_subtract", 0x56, "numpad_subtract numpadsubtract"},
    {"kp_add", 0x57, "numpad_add numpadadd"},
    {"kp_enter", 0x58, "numpad_enter numpadenter"},
    {"kp_1", 0x59, "numpad_1 numpad1"},
    {"kp_2", 0x5A, "numpad_2 numpad2"},
    {"kp_3", 0x5B, "numpad_3 numpad3"},
    {"kp_4", 0x5C, "numpad_4 numpad4"},
    {"kp_5", 0x5D, "numpad_5 numpad5"},
    {"kp_6", 0x5E, "numpad_6 numpad6"},
    {"kp_7", 0x5F, "numpad_7 numpad7"},
    {"kp_8", 0x60, "numpad_8 numpad8"},
    {"kp_9", 0x61, "numpad_9 numpad9"},
    {"kp_0", 0x62, "numpad_0 numpad0"},
    {"kp_decimal", 0x63, "numpad_decimal numpaddecimal"},
    {"context_menu", 0x65, "contextmenu application apps"},
    {"left_ctrl", 0xE0, "ctrl control lctrl leftcontrol"},
    {"left_shift", 0xE1, "shift lshift leftshift"},
    {"left_alt", 0xE2, "alt opt option lalt leftalt"},
    {"left_meta", 0xE3, "meta cmd command win windows super gui lmeta lwin"},
    {"right_ctrl", 0xE4, "rctrl rightcontrol"},
    {"right_shift", 0xE5, "rshift rightshift"},
    {"right_alt", 0xE6, "ralt altgr rightalt"},
    {"right_meta", 0xE7, "rmeta rwin rcmd"},
};

constexpr std::array<std::string_view, 24> kFunctionKeys = {
    "f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",  "f9",  "f10", "f11", "f12",
    "f13", "f14", "f15", "f16", "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24",
};

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "1234567890";  // in usage order, 0x1E to 0x27

// Punctuation of a US layout: the unshifted characters, then the shifted ones, each with
// the canonical name of the key that types it.
struct CharKey {
  char c;
  std::string_view canonical;
  std::uint8_t implied;
};

constexpr CharKey kPunctuation[] = {
    {'-', "minus", 0},       {'=', "equal", 0},        {'[', "bracket_left", 0},
    {']', "bracket_right", 0}, {'\\', "backslash", 0}, {';', "semicolon", 0},
    {'\'', "quote", 0},      {'`', "backquote", 0},    {',', "comma", 0},
    {'.', "period", 0},      {'/', "slash", 0},
    {'!', "1", kShift},      {'@', "2", kShift},       {'#', "3", kShift},
    {'$', "4", kShift},      {'%', "5", kShift},       {'^', "6", kShift},
    {'&', "7", kShift},      {'*', "8", kShift},       {'(', "9", kShift},
    {')', "0", kShift},      {'_', "minus", kShift},   {'+', "equal", kShift},
    {'{', "bracket_left", kShift}, {'}', "bracket_right", kShift}, {'|', "backslash", kShift},
    {':', "semicolon", kShift}, {'"', "quote", kShift}, {'~', "backquote", kShift},
    {'<', "comma", kShift},  {'>', "period", kShift},  {'?', "slash", kShift},
};

struct ModifierGroup {
  std::uint8_t bit;
  std::string_view names;
};

constexpr ModifierGroup kModifiers[] = {
    {0x01, "ctrl ctl control lctrl left_ctrl leftcontrol"},
    {0x02, "shift shft lshift leftshift left_shift"},
    {0x04, "alt opt option menu lalt leftalt left_alt leftoption"},
    {0x08, "meta cmd command win windows super gui os lmeta lwin lcmd left_meta"},
    {0x10, "rctrl right_ctrl rightcontrol"},
    {0x20, "rshift rightshift right_shift"},
    {0x40, "ralt altgr rightalt right_alt rightoption"},
    {0x80, "rmeta rwin rcmd right_meta"},
};

// Whether `name` is one of the blank-separated words of `list`.
bool in_list(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t blank = list.find(' ');
    if (list.substr(0, blank) == name) return true;
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return false;
}

std::optional<BaseHidKey> letter(char c) {
  const std::size_t i = kLetters.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return BaseHidKey{static_cast<std::uint16_t>(0x04 + i), 0, kLetters.substr(i, 1)};
}

std::optional<BaseHidKey> digit(char c) {
  const std::size_t i = kDigits.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return BaseHidKey{static_cast<std::uint16_t>(0x1E + i), 0, kDigits.substr(i, 1)};
}

// The key whose canonical name is `canonical`, with `implied` modifiers.
std::optional<BaseHidKey> by_canonical(std::string_view canonical, std::uint8_t implied) {
  std::optional<BaseHidKey> k;
  if (canonical.size() == 1) {
    k = letter(canonical[0]).or_else([&] { return digit(canonical[0]); });
  } else {
    for (const KeyGroup& g : kKeys) {
      if (g.canonical == canonical) k = BaseHidKey{g.usage, 0, g.canonical};
    }
  }
  if (k) k->implied_modifiers = implied;
  return k;
}

std::optional<BaseHidKey> single_char(char c) {
  const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (auto k = letter(lower).or_else([&] { return digit(c); })) return k;
  for (const CharKey& p : kPunctuation) {
    if (p.c == c) return by_canonical(p.canonical, p.implied);
  }
  return std::nullopt;
}

std::optional<BaseHidKey> long_name(std::string_view name) {
  if (name.size() == 4 && name.starts_with("key")) return letter(name[3]);
  if (name.size() == 6 && name.starts_with("digit")) return digit(name[5]);
  for (std::size_t i = 0; i < kFunctionKeys.size(); ++i) {
    if (kFunctionKeys[i] == name) {
      const auto usage = static_cast<std::uint16_t>(i < 12 ? 0x3A + i : 0x68 + (i - 12));
      return BaseHidKey{usage, 0, kFunctionKeys[i]};
    }
  }
  for (const KeyGroup& g : kKeys) {
    if (g.canonical == name || in_list(g.aliases, name)) return BaseHidKey{g.usage, 0, g.canonical};
    if (!g.shifted.empty() && g.shifted == name) return BaseHidKey{g.usage, kShift, g.canonical};
  }
  return std::nullopt;
}

}  // namespace

std::optional<BaseHidKey> parse_base_hid_key(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  if (t.size() == 1) return single_char(t[0]);
  std::string name = ascii_lower(t);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return long_name(name);
}

std::optional<std::uint8_t> parse_modifier_bit(std::string_view text) {
  const std::string name = ascii_lower(trim_white_space(text));
  if (name.empty()) return std::nullopt;
  for (const ModifierGroup& m : kModifiers) {
    if (in_list(m.names, name)) return m.bit;
  }
  return std::nullopt;
}

}  // namespace tavo::proto::key_chord
