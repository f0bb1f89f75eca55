/*
 * Finds the first place where two screen models differ and returns it as one line of text, or an
 * empty string when they agree. describe_whole_difference first runs describe_difference on what
 * is shown, and goes on to the stored grids, the scrollback and the parser only when that finds
 * nothing. Checks stop at the first hit, so a reported difference can hide later ones.
 */
#pragma once
// Comparing two screen models in tests and in the fuzz target: the first difference as a
// readable line, or "" when there is none.

#include <sstream>
#include <string>

#include "remote/pty/vt_screen.hpp"

namespace tavo::remote::pty {

// A plain A reads "U+41 w1 fg0:0,0,0 bg0:0,0,0 attrs0". Only the code point is hexadecimal:
// without std::dec a colour value of 200 would print as c8. The int conversions make char-sized
// fields print as numbers.
inline std::string describe_cell(const VtCell& c) {
  std::ostringstream s;
  s << "U+" << std::hex << c.ch << std::dec << " w" << int{c.width} << " fg" << int{c.fg.kind} << ':'
    << int{c.fg.v0} << ',' << int{c.fg.v1} << ',' << int{c.fg.v2} << " bg" << int{c.bg.kind} << ':'
    << int{c.bg.v0} << ',' << int{c.bg.v1} << ',' << int{c.bg.v2} << " attrs" << int{c.attrs};
  return s.str();
}

inline std::string describe_grid_difference(const std::vector<VtRow>& a,
                                            const std::vector<VtRow>& b, const char* name) {
  // Equal row counts here, and equal widths below, keep the indexes into b within bounds.
  if (a.size() != b.size()) return std::string(name) + ": row counts differ";
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (a[r].size() != b[r].size()) return std::string(name) + ": row " + std::to_string(r) + " widths differ";
    for (std::size_t c = 0; c < a[r].size(); ++c) {
      if (a[r][c] != b[r][c]) {
        return std::string(name) + " cell " + std::to_string(r) + "," + std::to_string(c) + ": " +
               describe_cell(a[r][c]) + " vs " + describe_cell(b[r][c]);
      }
    }
  }
  return "";
}

/// What a snapshot carries: the shown screen, cursor, modes, title and drawing style.
inline std::string describe_difference(const VtScreenBuffer& a, const VtScreenBuffer& b) {
  if (a.cols() != b.cols() || a.rows() != b.rows()) return "sizes differ";
  // Checked before the cells, so a primary and an alternate screen with equal contents still
  // differ.
  if (a.alt_screen() != b.alt_screen()) return "shown screens differ";
  if (auto d = describe_grid_difference(a.active_grid(), b.active_grid(), "screen"); !d.empty())
    return d;
  if (a.cursor_row() != b.cursor_row() || a.cursor_col() != b.cursor_col()) {
    return "cursor " + std::to_string(a.cursor_row()) + "," + std::to_string(a.cursor_col()) +
           " vs " + std::to_string(b.cursor_row()) + "," + std::to_string(b.cursor_col());
  }
  if (a.cursor_visible() != b.cursor_visible()) return "cursor visibility differs";
  if (a.bracketed_paste() != b.bracketed_paste()) return "bracketed paste differs";
  if (a.app_cursor_keys() != b.app_cursor_keys()) return "cursor key mode differs";
  if (a.osc_title() != b.osc_title()) return "titles differ: " + a.osc_title() + " vs " + b.osc_title();
  if (a.style() != b.style()) return "drawing styles differ";
  return "";
}

/// Everything, parser state included.
inline std::string describe_whole_difference(const VtScreenBuffer& a, const VtScreenBuffer& b) {
  if (auto d = describe_difference(a, b); !d.empty()) return d;
  if (auto d = describe_grid_difference(a.primary_grid(), b.primary_grid(), "primary"); !d.empty())
    return d;
  if (auto d = describe_grid_difference(a.alternate_grid(), b.alternate_grid(), "alternate");
      !d.empty())
    return d;
  if (a.scrollback() != b.scrollback()) return "scrollbacks differ";
  if (a.osc_cwd() != b.osc_cwd()) return "directories differ";
  // Equal cells and cursors can hide this: after ten characters on a ten-column row, the next one
  // either wraps or overwrites column 9.
  if (a.wrap_pending() != b.wrap_pending()) return "pending wraps differ";
  if (a.scroll_top() != b.scroll_top() || a.scroll_bottom() != b.scroll_bottom())
    return "scrolling regions differ";
  if (a.saved_primary() != b.saved_primary() || a.saved_alternate() != b.saved_alternate())
    return "saved cursors differ";
  // Input ending inside an escape sequence may leave equal screens that read the next byte
  // differently.
  if (a.parse_state() != b.parse_state()) return "parser states differ";
  return "";
}

}  // namespace tavo::remote::pty
