#pragma once
// libvterm as a peer: the same bytes fed to it and to our screen model, then compared cell
// by cell (character, width, bold/italic/underline/inverse, colours) with the cursor and
// the scrollback.

#include <vterm.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "remote/pty/vt_screen.hpp"
#include "remote/pty/vt_screen_compare.hpp"

namespace tavo::remote::pty {

class VtermPeer {
 public:
  VtermPeer(int cols, int rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.sb_pushline = &VtermPeer::push_line;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~VtermPeer() { vterm_free(vt_); }
  VtermPeer(const VtermPeer&) = delete;
  VtermPeer& operator=(const VtermPeer&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return c;
  }
  VTermPos cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }
  /// Plain lines that scrolled off the top, oldest first.
  const std::deque<std::string>& scrollback() const { return scrollback_; }

 private:
  static int push_line(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VtermPeer*>(user);
    std::string line;
    for (int i = 0; i < cols; ++i) {
      const std::uint32_t ch = cells[i].chars[0];
      if (ch == 0xFFFFFFFFu) continue;
      append_utf8(line, ch == 0 ? U' ' : ch);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    self->scrollback_.push_back(std::move(line));
    return 1;
  }

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::deque<std::string> scrollback_;
};

inline VtColor colour_of(const VTermColor& c, bool is_default) {
  if (is_default) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return VtColor::palette(c.indexed.idx);
  return VtColor::direct(c.rgb.red, c.rgb.green, c.rgb.blue);
}

/// Whether libvterm's cell is what is left of a double-width character whose other half
/// was overwritten: libvterm keeps such halves, this model writes a blank there.
inline bool is_vterm_orphan_half(const VtermPeer& peer, int row, int col) {
  const VTermScreenCell b = peer.cell(row, col);
  if (b.chars[0] == 0xFFFFFFFFu) {
    if (col == 0) return true;
    const VTermScreenCell left = peer.cell(row, col - 1);
    return left.chars[0] == 0xFFFFFFFFu || left.width != 2 || char_cell_width(left.chars[0]) != 2;
  }
  return b.width == 1 && b.chars[0] != 0 && char_cell_width(b.chars[0]) == 2;
}

/// The first difference between our screen and libvterm's, or "". Blank cells are compared
/// by background only: libvterm also copies the foreground into erased cells, where it
/// shows nothing. Dim is not compared (libvterm does not keep it). With `lenient_wide`, two
/// deliberate differences around double-width characters are none: our blank where
/// libvterm keeps half a character, and the cursor on the last column when a double-width
/// character filled the row (libvterm reports the character's first column).
inline std::string describe_vterm_difference(const VtScreenBuffer& ours, const VtermPeer& peer,
                                             bool with_scrollback, bool lenient_wide = false) {
  const auto& grid = ours.active_grid();
  for (int r = 0; r < ours.rows(); ++r) {
    for (int c = 0; c < ours.cols(); ++c) {
      const VtCell& a = grid[r][c];
      const VTermScreenCell b = peer.cell(r, c);
      const std::string where = "cell " + std::to_string(r) + "," + std::to_string(c) + ": ";
      if (lenient_wide && a.ch == U' ' && a.width == 1 &&
          is_vterm_orphan_half(peer, r, c))
        continue;
      if (b.chars[0] == 0xFFFFFFFFu || a.width == 0) {
        if (!(b.chars[0] == 0xFFFFFFFFu && a.width == 0))
          return where + "right half on one side only: " + describe_cell(a);
        continue;
      }
      const std::uint32_t ch = b.chars[0] == 0 ? U' ' : b.chars[0];
      // libvterm keeps the width of a double-width character a narrow one overwrote.
      const int width = lenient_wide && b.chars[0] != 0 ? char_cell_width(ch) : b.width;
      if (a.ch != ch || a.width != width) {
        std::ostringstream s;
        s << where << describe_cell(a) << " vs libvterm U+" << std::hex << ch << std::dec << " w"
          << int{b.width};
        return s.str();
      }
      VtCell theirs = a;
      theirs.bg = colour_of(b.bg, VTERM_COLOR_IS_DEFAULT_BG(&b.bg));
      if (a.ch != U' ' || a.attrs != 0) {
        theirs.fg = colour_of(b.fg, VTERM_COLOR_IS_DEFAULT_FG(&b.fg));
        theirs.attrs = static_cast<std::uint8_t>(
            (a.attrs & kVtDim) | (b.attrs.bold ? kVtBold : 0) | (b.attrs.italic ? kVtItalic : 0) |
            (b.attrs.underline ? kVtUnderline : 0) | (b.attrs.reverse ? kVtInverse : 0));
      }
      if (a != theirs) return where + describe_cell(a) + " vs libvterm " + describe_cell(theirs);
    }
  }
  const VTermPos p = peer.cursor();
  const bool wide_at_end = lenient_wide && ours.wrap_pending() &&
                           grid[ours.cursor_row()][ours.cursor_col()].width == 0;
  if (p.row != ours.cursor_row() || (p.col != ours.cursor_col() && !wide_at_end)) {
    return "cursor " + std::to_string(ours.cursor_row()) + "," + std::to_string(ours.cursor_col()) +
           " vs libvterm " + std::to_string(p.row) + "," + std::to_string(p.col);
  }
  if (with_scrollback) {
    const auto& theirs = peer.scrollback();
    if (theirs.size() != ours.scrollback().size()) {
      return "scrollback of " + std::to_string(ours.scrollback().size()) + " rows vs libvterm " +
             std::to_string(theirs.size());
    }
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const std::string line = VtScreenBuffer::row_to_plain_line(ours.scrollback()[i]);
      if (line != theirs[i]) return "scrollback row " + std::to_string(i) + ": " + line + " vs " + theirs[i];
    }
  }
  return "";
}

}  // namespace tavo::remote::pty
