// Read-only views of the screen model: the ANSI snapshot that redraws it in a fresh
// terminal, and its plain text.

#include "remote/pty/vt_snapshot.hpp"

#include <algorithm>
#include <charconv>

#include "base/utf8.hpp"
#include "remote/pty/vt_screen.hpp"

namespace tavo::remote::pty {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// std::to_chars writes no terminator, so r.ptr marks the end of the digits. Sixteen chars hold any
// 32-bit value, which has at most ten digits, so the error code is not looked at.
void append_number(Bytes& out, unsigned value) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.insert(out.end(), digits, r.ptr);
}

void append_char(Bytes& out, std::uint32_t c) {
  char utf8[4];
  out.insert(out.end(), utf8, utf8 + encode_utf8(c, utf8));
}

/// ";{base+i}" for the 16 ANSI colours, ";{ext};5;{i}" and ";{ext};2;{r};{g};{b}" beyond.
void append_colour(Bytes& out, const VtColor& c, unsigned base, unsigned bright_base,
                   std::string_view extended) {
  // Palette entry 1 with base 30 gives ";31", entry 9 with bright base 90 gives ";91" (90 + 9 -
  // 8), and entry 200 gives ";38;5;200". A default colour adds nothing, because the sequence it
  // joins begins with a reset.
  if (c.kind == VtColor::kPalette) {
    if (c.v0 < 8) {
      out.push_back(';');
      append_number(out, base + c.v0);
    } else if (c.v0 < 16) {
      out.push_back(';');
      append_number(out, bright_base + c.v0 - 8);
    } else {
      append(out, extended);
      append(out, ";5;");
      append_number(out, c.v0);
    }
  } else if (c.kind == VtColor::kDirect) {
    append(out, extended);
    append(out, ";2;");
    append_number(out, c.v0);
    out.push_back(';');
    append_number(out, c.v1);
    out.push_back(';');
    append_number(out, c.v2);
  }
}

// A space with a background colour or an attribute such as underline can be seen, so only a plain
// default space may be dropped.
bool is_trailing_blank(const VtCell& c) {
  return c.ch == U' ' && c.attrs == 0 && c.fg.is_default() && c.bg.is_default();
}

}  // namespace

void emit_style_diff(const VtStyle& style, std::vector<std::uint8_t>& out) {
  if (style.fg.is_default() && style.bg.is_default() && style.attrs == 0) {
    append(out, "\x1b[0m");
    return;
  }
  append(out, "\x1b[0");
  constexpr std::pair<std::uint8_t, std::string_view> kAttrs[] = {
      {kVtBold, ";1"}, {kVtDim, ";2"}, {kVtItalic, ";3"}, {kVtUnderline, ";4"}, {kVtInverse, ";7"}};
  for (const auto& [bit, code] : kAttrs) {
    if (style.attrs & bit) append(out, code);
  }
  // Bold text in palette colour 1 comes out as "\x1b[0;1;31m": the leading 0 clears what was set
  // before, so no earlier style has to be known.
  append_colour(out, style.fg, 30, 90, ";38");
  append_colour(out, style.bg, 40, 100, ";48");
  out.push_back('m');
}

// The tracker must hold the style the terminal has at this point, since a sequence goes out only
// where the style changes. Trailing blanks are left out, so the target row must already be blank
// there.
void VtScreenBuffer::emit_row_ansi(std::span<const VtCell> row, VtStyle& tracker,
                                   std::vector<std::uint8_t>& out) {
  std::size_t end = row.size();
  while (end > 0 && is_trailing_blank(row[end - 1])) --end;
  for (std::size_t i = 0; i < end; ++i) {
    const VtCell& cell = row[i];
    if (cell.width == 0) continue;
    const VtStyle style = cell.style();
    if (style != tracker) {
      emit_style_diff(style, out);
      tracker = style;
    }
    append_char(out, cell.ch);
  }
}

std::vector<std::uint8_t> VtScreenBuffer::serialize_ansi_snapshot() const {
  Bytes out;
  out.reserve(std::size_t{cols_} * rows_ * 3 + 512);
  append(out, "\x1b[0m\x1b[?25l");
  if (!alt_screen_ && !scrollback_.empty()) {
    append(out, "\x1b[2J\x1b[H");
    VtStyle tracker;
    const std::size_t count = std::min(scrollback_.size(), kMaxSnapshotScrollback);
    for (auto it = scrollback_.end() - static_cast<std::ptrdiff_t>(count); it != scrollback_.end();
         ++it) {
      emit_row_ansi(*it, tracker, out);
      append(out, "\r\n");
    }
    append(out, "\x1b[0m");
    // The cursor is now one line below the last scrollback row. With 24 rows, 23 line feeds push
    // the printed rows off the top into the terminal's history; without them the redraw below
    // would erase the newest ones. Needs rows_ to be at least 1.
    out.insert(out.end(), rows_ - 1u, '\n');
  }
  append(out, alt_screen_ ? "\x1b[?1049h" : "\x1b[?1049l");
  append(out, bracketed_paste_ ? "\x1b[?2004h" : "\x1b[?2004l");
  append(out, app_cursor_keys_ ? "\x1b[?1h" : "\x1b[?1l");
  if (!osc_title_.empty()) {
    append(out, "\x1b]0;");
    append(out, osc_title_);
    out.push_back(0x07);
  }
  unsigned t = 0;
  // Rows are placed by absolute position, so no line feed can scroll the screen. The reset in
  // front matches the fresh tracker.
  for (const VtRow& row : active_grid()) {
    append(out, "\x1b[");
    append_number(out, ++t);
    append(out, ";1H\x1b[0m\x1b[2K");
    VtStyle tracker;
    emit_row_ansi(row, tracker, out);
  }
  append(out, "\x1b[0m");
  emit_style_diff(style_, out);
  // The cursor address counts from 1, so row 0, column 4 becomes "\x1b[1;5H".
  append(out, "\x1b[");
  append_number(out, cursor_row_ + 1u);
  out.push_back(';');
  append_number(out, cursor_col_ + 1u);
  out.push_back('H');
  if (cursor_visible_) append(out, "\x1b[?25h");
  return out;
}

// Trailing spaces go whatever their style, unlike in the snapshot, where a coloured one stays.
std::string VtScreenBuffer::row_to_plain_line(std::span<const VtCell> row) {
  std::string line;
  line.reserve(row.size());
  for (const VtCell& cell : row) {
    if (cell.width != 0) append_utf8(line, cell.ch);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// At least one line is kept, so a blank screen gives an empty string.
std::string VtScreenBuffer::render_plain_text(std::size_t scrollback_rows) const {
  std::vector<std::string> lines;
  if (scrollback_rows > 0 && !alt_screen_) {
    const std::size_t count = std::min(scrollback_rows, scrollback_.size());
    for (auto it = scrollback_.end() - static_cast<std::ptrdiff_t>(count); it != scrollback_.end();
         ++it)
      lines.push_back(row_to_plain_line(*it));
  }
  for (const VtRow& row : active_grid()) lines.push_back(row_to_plain_line(row));
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

}  // namespace tavo::remote::pty
