#pragma once
// The cells of the terminal screen model: colours, drawing styles and one grid cell.

#include <cstdint>
#include <vector>

namespace tavo::remote::pty {

/// A colour as the screen keeps it: the terminal's default, a palette index (in `v0`) or a
/// direct colour (red, green, blue in `v0`, `v1`, `v2`). The value bytes a kind does not
/// use are always 0, so `==` compares exactly what the kind uses.
struct VtColor {
  enum Kind : std::uint8_t { kDefault = 0, kPalette = 1, kDirect = 2 };
  std::uint8_t kind = kDefault;
  std::uint8_t v0 = 0;
  std::uint8_t v1 = 0;
  std::uint8_t v2 = 0;

  static constexpr VtColor palette(std::uint8_t index) { return {kPalette, index, 0, 0}; }
  static constexpr VtColor direct(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {kDirect, r, g, b};
  }
  constexpr bool is_default() const { return kind == kDefault; }
  friend constexpr bool operator==(const VtColor&, const VtColor&) = default;
};

/// Attribute bits of a style or cell.
inline constexpr std::uint8_t kVtBold = 0x01;
inline constexpr std::uint8_t kVtDim = 0x02;
inline constexpr std::uint8_t kVtItalic = 0x04;
inline constexpr std::uint8_t kVtUnderline = 0x08;
inline constexpr std::uint8_t kVtInverse = 0x10;

/// The drawing style: what a newly written cell takes.
struct VtStyle {
  VtColor fg;
  VtColor bg;
  std::uint8_t attrs = 0;
  friend constexpr bool operator==(const VtStyle&, const VtStyle&) = default;
};

/// One grid cell. `width` is 1 for an ordinary cell, 2 for the left half of a double-width
/// character and 0 for its right half (which holds ' ').
struct VtCell {
  std::uint32_t ch = U' ';
  VtColor fg;
  VtColor bg;
  std::uint8_t attrs = 0;
  std::uint8_t width = 1;

  constexpr VtStyle style() const { return {fg, bg, attrs}; }
  friend constexpr bool operator==(const VtCell&, const VtCell&) = default;
};

using VtRow = std::vector<VtCell>;

/// Columns that `c` occupies on the screen: 0 (controls, combining marks, variation
/// selectors, zero-width spaces), 2 (East Asian wide and emoji blocks) or 1.
int char_cell_width(std::uint32_t c);

}  // namespace tavo::remote::pty
