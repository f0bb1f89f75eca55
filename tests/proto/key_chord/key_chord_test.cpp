#include "proto/key_chord/key_chord.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::proto::key_chord {
namespace {

const std::string kUnsupportedTail =
    "'; valid examples: 'enter', 'Escape', 'Tab', 'Backspace', 'Delete', "
    "'Up'/'Down'/'Left'/'Right', 'Page_Up', 'F1'..'F12', 'Ctrl+C', 'ctrl_m', 'Ctrl+Shift+I', "
    "'Alt+Tab', 'Cmd+V', or key='l' with modifiers=['Control']";
const std::string kEmpty =
    "key must not be empty (examples: 'enter', 'Escape', 'Tab', 'Ctrl+C', 'ctrl_m', 'Alt+F4', "
    "or key='l' with modifiers=['Control'])";
const std::string kTooLong = "key string exceeds maximum length (128 bytes)";
const std::string kTooMany = "modifiers[] exceeds maximum length (8 items)";

// What a parse gives, as one line: "chord <canonical> <usage> <mask>", "action <name>" or
// "error <text>".
std::string outcome(std::string_view key, const std::vector<std::string>& modifiers = {}) {
  const auto r = parse_key_chord(key, modifiers);
  if (!r) return "error " + r.error();
  if (const auto* a = std::get_if<NamedAction>(&*r)) return "action " + std::string(a->name);
  const auto& c = std::get<HidChord>(*r);
  char buf[32];
  std::snprintf(buf, sizeof buf, " 0x%02X 0x%02X", c.hid_usage, c.modifier_bits);
  return "chord " + c.canonical + buf;
}

std::string unsupported(std::string_view key) {
  return "error unsupported key or chord '" + std::string(key) + kUnsupportedTail;
}

struct Case {
  std::string key;
  std::vector<std::string> modifiers;
  std::string expected;
};

TEST(KeyChord, ChordsAndActions) {
  const std::string a128(128, 'a');
  const std::vector<std::string> nine(9, "ctrl");
  const Case cases[] = {
      {"Ctrl+C", {}, "chord ctrl+c 0x06 0x01"},
      {"ctrl_m", {}, "chord ctrl+m 0x10 0x01"},
      {"Cmd+V", {}, "chord meta+v 0x19 0x08"},
      {"Alt+F4", {}, "chord alt+f4 0x3D 0x04"},
      {"l", {"Control"}, "chord ctrl+l 0x0F 0x01"},
      {"copy", {"ctrl"}, unsupported("copy")},
      {"copy", {}, "action copy"},
      {"win+l", {}, "action lock_screen"},
      {"Win-D", {}, "action show_desktop"},
      {"Ctrl+Alt+Delete", {}, "action ctrl_alt_del"},
      {"win+tab", {}, "action mission_control"},
      {"task-view", {}, "action mission_control"},
      {"release-all", {}, "action release_all_modifiers"},
      {"host+mute+on", {}, "action host_mute_on"},
      {"SPOTLIGHT", {}, "action start_menu"},
      {"Force-Quit", {}, "action task_manager"},
      {"suspend", {}, "action sleep"},
      {"win+l", {"shift"}, "chord shift+meta+l 0x0F 0x0A"},
      {"!", {}, "chord shift+1 0x1E 0x02"},
      {"ctrl+!", {}, "chord ctrl+shift+1 0x1E 0x03"},
      {"ctrl_!", {}, "chord ctrl+shift+1 0x1E 0x03"},
      {"!", {"ctrl"}, "chord ctrl+shift+1 0x1E 0x03"},
      {"A", {}, "chord a 0x04 0x00"},
      {"keyA", {}, "chord a 0x04 0x00"},
      {"Digit0", {}, "chord 0 0x27 0x00"},
      {"ctrl+A", {}, "chord ctrl+a 0x04 0x01"},
      {"ctrl++", {}, "chord ctrl+equal 0x2E 0x01"},
      {"ctrl+plus", {}, "chord ctrl+shift+equal 0x2E 0x03"},
      {"+", {}, "chord shift+equal 0x2E 0x02"},
      {"ctrl+++", {}, unsupported("ctrl+++")},
      {"++", {}, unsupported("++")},
      {"+a", {}, unsupported("+a")},
      {"a+", {}, unsupported("a+")},
      {"ctrl+", {}, unsupported("ctrl+")},
      {"ctrl+ +", {}, unsupported("ctrl+ +")},
      {"ctrl--", {}, "chord ctrl+minus 0x2D 0x01"},
      {"ctrl_-", {}, "chord ctrl+minus 0x2D 0x01"},
      {"ctrl__", {}, "chord ctrl+shift+minus 0x2D 0x03"},
      {"shift", {}, "chord left_shift 0xE1 0x00"},
      {"ctrl+shift", {}, "chord ctrl+left_shift 0xE1 0x01"},
      {"ctrl+right_meta", {}, "chord ctrl+right_meta 0xE7 0x01"},
      {"ctrl+left_meta", {}, "chord ctrl+left_meta 0xE3 0x01"},
      {"ctrl+os", {}, unsupported("ctrl+os")},
      {"os+a", {}, "chord meta+a 0x04 0x08"},
      {"ctrl+shift+alt+win+del", {}, "chord ctrl+alt+shift+meta+delete 0x4C 0x0F"},
      {"rctrl_ralt_a", {}, "chord ctrl+alt+a 0x04 0x50"},
      {"AltGr+e", {}, "chord alt+e 0x08 0x40"},
      {"ctrl_shift+a", {}, unsupported("ctrl_shift+a")},
      {"ctrl-kp_1", {}, unsupported("ctrl-kp_1")},
      {"ctrl_kp-1", {}, "chord ctrl+kp_1 0x59 0x01"},
      {"ctrl+kp-1", {}, "chord ctrl+kp_1 0x59 0x01"},
      {"ctrl-page-up", {}, "chord ctrl+page_up 0x4B 0x01"},
      {"ctrl_shift_page_up", {}, "chord ctrl+shift+page_up 0x4B 0x03"},
      {"page-up", {}, "chord page_up 0x4B 0x00"},
      {"  Shift + Tab ", {}, "chord shift+tab 0x2B 0x02"},
      {"F24", {}, "chord f24 0x73 0x00"},
      {"f0", {}, unsupported("f0")},
      {"f25", {}, unsupported("f25")},
      {"f01", {}, unsupported("f01")},
      {a128, {}, unsupported(a128)},
      {a128 + "a", nine, "error " + kTooLong},
      {"  " + a128 + "\t", {}, unsupported(a128)},
      {"a", nine, "error " + kTooMany},
      {"a", std::vector<std::string>(8, "ctrl"), "chord ctrl+a 0x04 0x01"},
      {"a", {" ctrl "}, "chord ctrl+a 0x04 0x01"},
      {"a", {"Left_Ctrl"}, "chord ctrl+a 0x04 0x01"},
      {"a", {"ctrl", "left-ctrl"},
       "error unsupported modifier 'left-ctrl' in modifiers[]; valid values: 'ctrl'/'Control', "
       "'alt'/'Alt', 'shift'/'Shift', 'meta'/'Meta'/'cmd'/'win'"},
      {"   ", {}, "error " + kEmpty},
      {"\xE3\x80\x80", {}, "error " + kEmpty},
      {"\xC3\xA9", {}, unsupported("\xC3\xA9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(outcome(c.key, c.modifiers), c.expected);
  }
}

TEST(KeyChord, KeyNames) {
  const struct {
    const char* name;
    std::optional<BaseHidKey> key;
  } cases[] = {
      {"a", BaseHidKey{0x04, 0, "a"}},        {"Z", BaseHidKey{0x1D, 0, "z"}},
      {"1", BaseHidKey{0x1E, 0, "1"}},        {"0", BaseHidKey{0x27, 0, "0"}},
      {"\\", BaseHidKey{0x31, 0, "backslash"}}, {"`", BaseHidKey{0x35, 0, "backquote"}},
      {"/", BaseHidKey{0x38, 0, "slash"}},    {"?", BaseHidKey{0x38, 0x02, "slash"}},
      {"\"", BaseHidKey{0x34, 0x02, "quote"}}, {"|", BaseHidKey{0x31, 0x02, "backslash"}},
      {"~", BaseHidKey{0x35, 0x02, "backquote"}}, {"tilde", BaseHidKey{0x35, 0x02, "backquote"}},
      {"Page-Up", BaseHidKey{0x4B, 0, "page_up"}}, {"PAGE_UP", BaseHidKey{0x4B, 0, "page_up"}},
      {"Return", BaseHidKey{0x28, 0, "enter"}}, {"sysrq", BaseHidKey{0x46, 0, "print_screen"}},
      {"f12", BaseHidKey{0x45, 0, "f12"}},    {"f13", BaseHidKey{0x68, 0, "f13"}},
      {"numpad0", BaseHidKey{0x62, 0, "kp_0"}}, {"Numpad_Enter", BaseHidKey{0x58, 0, "kp_enter"}},
      {"apps", BaseHidKey{0x65, 0, "context_menu"}}, {"gui", BaseHidKey{0xE3, 0, "left_meta"}},
      {"altgr", BaseHidKey{0xE6, 0, "right_alt"}}, {" esc ", BaseHidKey{0x29, 0, "escape"}},
      {"ctl", std::nullopt},                  {"leftoption", std::nullopt},
      {"lcmd", std::nullopt},                 {"keya1", std::nullopt},
      {"key1", std::nullopt},                 {"digita", std::nullopt},
      {" ", std::nullopt},                    {"\t", std::nullopt},
      {"fn", std::nullopt},                   {"power", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_base_hid_key(c.name), c.key);
  }
}

TEST(KeyChord, ModifierNames) {
  const struct {
    const char* name;
    std::optional<std::uint8_t> bit;
  } cases[] = {
      {"ctl", 0x01},      {"LeftControl", 0x01}, {"shft", 0x02}, {"menu", 0x04},
      {"leftoption", 0x04}, {"OS", 0x08},        {"lcmd", 0x08}, {"rightcontrol", 0x10},
      {"right_shift", 0x20}, {"rightoption", 0x40}, {"rcmd", 0x80}, {"leftctrl", std::nullopt},
      {"left_control", std::nullopt}, {"left-ctrl", std::nullopt}, {"fn", std::nullopt},
      {"caps", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_modifier_bit(c.name), c.bit);
  }
}

TEST(KeyChord, CanonicalTextNamesEitherSideOnce) {
  EXPECT_EQ(format_canonical_chord(0xFF, "x"), "ctrl+alt+shift+meta+x");
  EXPECT_EQ(format_canonical_chord(0x40, "e"), "alt+e");
  EXPECT_EQ(format_canonical_chord(0, "enter"), "enter");
}

}  // namespace
}  // namespace tavo::proto::key_chord
