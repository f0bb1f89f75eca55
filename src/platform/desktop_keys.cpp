#include "platform/desktop_keys.hpp"

#include <array>
#include <utility>

namespace tavo::platform::desktop {
namespace {

// (usage, code) pairs; usages 4..231.
constexpr std::pair<std::uint16_t, std::uint16_t> kMacosCodes[] = {
    // letters a..z
    {4, 0}, {5, 11}, {6, 8}, {7, 2}, {8, 14}, {9, 3}, {10, 5}, {11, 4}, {12, 34}, {13, 38}, {14, 40},
    {15, 37}, {16, 46}, {17, 45}, {18, 31}, {19, 35}, {20, 12}, {21, 15}, {22, 1}, {23, 17}, {24, 32},
    {25, 9}, {26, 13}, {27, 7}, {28, 16}, {29, 6},
    // digits 1..9, 0
    {30, 18}, {31, 19}, {32, 20}, {33, 21}, {34, 23}, {35, 22}, {36, 26}, {37, 28}, {38, 25}, {39, 29},
    {40, 36}, {41, 53}, {42, 51}, {43, 48}, {44, 49}, {45, 27}, {46, 24}, {47, 33}, {48, 30}, {49, 42},
    {51, 41}, {52, 39}, {53, 50}, {54, 43}, {55, 47}, {56, 44}, {57, 57},
    // F1..F12
    {58, 122}, {59, 120}, {60, 99}, {61, 118}, {62, 96}, {63, 97}, {64, 98}, {65, 100}, {66, 101},
    {67, 109}, {68, 103}, {69, 111},
    {70, 105}, {71, 107}, {72, 113}, {73, 114}, {74, 115}, {75, 116}, {76, 117}, {77, 119}, {78, 121},
    {79, 124}, {80, 123}, {81, 125}, {82, 126}, {83, 71}, {84, 75}, {85, 67}, {86, 78}, {87, 69}, {88, 76},
    // keypad 1..9, 0, full stop
    {89, 83}, {90, 84}, {91, 85}, {92, 86}, {93, 87}, {94, 88}, {95, 89}, {96, 91}, {97, 92}, {98, 82},
    {99, 65}, {101, 110},
    // F13..F20
    {104, 105}, {105, 107}, {106, 113}, {107, 106}, {108, 64}, {109, 79}, {110, 80}, {111, 90},
    // modifiers
    {224, 59}, {225, 56}, {226, 58}, {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
};

constexpr std::uint16_t kFirstUsage = 4;
constexpr std::size_t kTableSize = 228;  // usages 4..231

struct MacosTables {
  std::array<std::uint16_t, kTableSize> present{};
  std::array<std::uint16_t, kTableSize> code{};
};

constexpr MacosTables build_macos_tables() {
  MacosTables t;
  for (auto [usage, code] : kMacosCodes) {
    t.present[usage - kFirstUsage] = 1;
    t.code[usage - kFirstUsage] = code;
  }
  return t;
}

constexpr MacosTables kMacos = build_macos_tables();

}  // namespace

std::optional<std::uint16_t> hid_usage_to_windows_vk(std::uint16_t usage) {
  if (usage >= 4 && usage <= 29) return static_cast<std::uint16_t>(usage + 61);    // A..Z
  if (usage >= 30 && usage <= 38) return static_cast<std::uint16_t>(usage + 19);   // 1..9
  if (usage >= 58 && usage <= 69) return static_cast<std::uint16_t>(usage + 54);   // F1..F12
  if (usage >= 89 && usage <= 97) return static_cast<std::uint16_t>(usage + 8);    // keypad 1..9
  if (usage >= 104 && usage <= 115) return static_cast<std::uint16_t>(usage + 20); // F13..F24
  switch (usage) {
    case 39: return 48;
    case 40: return 13;
    case 41: return 27;
    case 42: return 8;
    case 43: return 9;
    case 44: return 32;
    case 45: return 189;
    case 46: return 187;
    case 47: return 219;
    case 48: return 221;
    case 49: return 220;
    case 50: return 220;
    case 51: return 186;
    case 52: return 222;
    case 53: return 192;
    case 54: return 188;
    case 55: return 190;
    case 56: return 191;
    case 57: return 20;
    case 70: return 44;
    case 71: return 145;
    case 72: return 19;
    case 73: return 45;
    case 74: return 36;
    case 75: return 33;
    case 76: return 46;
    case 77: return 35;
    case 78: return 34;
    case 79: return 39;
    case 80: return 37;
    case 81: return 40;
    case 82: return 38;
    case 83: return 144;
    case 84: return 111;
    case 85: return 106;
    case 86: return 109;
    case 87: return 107;
    case 88: return 13;
    case 98: return 96;
    case 99: return 110;
    case 100: return 226;
    case 101: return 93;
    case 127: return 173;
    case 128: return 175;
    case 129: return 174;
    case 224: return 162;
    case 225: return 160;
    case 226: return 164;
    case 227: return 91;
    case 228: return 163;
    case 229: return 161;
    case 230: return 165;
    case 231: return 92;
    default: return std::nullopt;
  }
}

std::optional<std::uint16_t> hid_usage_to_macos_keycode(std::uint16_t usage) {
  if (usage < kFirstUsage || usage - kFirstUsage >= kTableSize) return std::nullopt;
  const std::size_t i = usage - kFirstUsage;
  if (kMacos.present[i] == 0) return std::nullopt;
  return kMacos.code[i];
}

}  // namespace tavo::platform::desktop
