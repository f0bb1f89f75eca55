// Screen operations of the terminal screen model: writing characters, scrolling, erasing,
// inserting and deleting, switching screens and resizing.

#include <algorithm>

#include "remote/pty/vt_screen.hpp"

namespace tavo::remote::pty {
namespace {

// Edits whichever of two equally sized cell grids is active and moves a shared cursor over it.
// Text enters through put_char, which settles a due wrap, lets index step down or scroll, then
// stores cells; rows leaving the top of the primary grid enter the bounded scrollback. The methods
// rely on each grid row holding cols_ cells and on a width-2 cell being followed by its width-0
// right half, so an edit that cuts one half blanks the other. Scrolling and line edits reorder
// whole rows, then have fill_rows blank the vacated ones in the current background.
constexpr VtCell kDefaultBlank{};

// The lower bounds matter to the rest of the code: with at least 10 columns and 4 rows, cols_ - 1
// and rows_ - 1 never go negative, row.back() exists and a double-width character always fits on a
// row.
std::uint16_t clamp_cols(std::uint16_t cols) {
  return std::clamp(cols, VtScreenBuffer::kMinCols, VtScreenBuffer::kMaxCols);
}
std::uint16_t clamp_rows(std::uint16_t rows) {
  return std::clamp(rows, VtScreenBuffer::kMinRows, VtScreenBuffer::kMaxRows);
}

}  // namespace

VtScreenBuffer::VtScreenBuffer(std::uint16_t cols, std::uint16_t rows)
    : cols_(clamp_cols(cols)), rows_(clamp_rows(rows)) {
  primary_.assign(rows_, VtRow(cols_, kDefaultBlank));
  alternate_ = primary_;
  scroll_bottom_ = static_cast<std::uint16_t>(rows_ - 1);
  osc_buffer_.reserve(64);
}

// Saved cursors and scrollback rows are left at their old sizes; restore_cursor and set_alt_screen
// clamp a saved position when they use it. Rows cut at the bottom are dropped, not moved to the
// scrollback.
void VtScreenBuffer::resize(std::uint16_t cols, std::uint16_t rows) {
  cols = clamp_cols(cols);
  rows = clamp_rows(rows);
  if (cols == cols_ && rows == rows_) return;
  for (auto* grid : {&primary_, &alternate_}) {
    for (VtRow& row : *grid) {
      row.resize(cols, kDefaultBlank);
      // A double-width character cut in half at the new edge would redraw one column off.
      if (row.back().width == 2) row.back() = kDefaultBlank;
    }
    grid->resize(rows, VtRow(cols, kDefaultBlank));
  }
  cols_ = cols;
  rows_ = rows;
  // The old margins may lie beyond the new last row, so the region becomes the full screen again.
  scroll_top_ = 0;
  scroll_bottom_ = static_cast<std::uint16_t>(rows - 1);
  cursor_row_ = std::min<std::uint16_t>(cursor_row_, rows - 1);
  cursor_col_ = std::min<std::uint16_t>(cursor_col_, cols - 1);
  wrap_pending_ = false;
}

// Filling the last column leaves the cursor there and only sets wrap_pending_; the next printable
// character does the wrap. On 80 columns, the character stored in column 79 stays put and its
// successor lands in column 0 of the next row. Zero-width characters are dropped without touching
// a pending wrap.
void VtScreenBuffer::put_char(std::uint32_t c) {
  const int w = char_cell_width(c);
  if (w == 0) return;
  if (wrap_pending_) {
    wrap_pending_ = false;
    cursor_col_ = 0;
    // Scrolls if the cursor is on the region's bottom row, so the row must be looked up again
    // afterwards.
    index();
  } else if (w == 2 && cursor_col_ == cols_ - 1) {
    VtRow& row = active()[cursor_row_];
    // Blanking the right half of a character there blanks its left half too.
    if (row[cursor_col_].width == 0) row[cursor_col_ - 1] = kDefaultBlank;
    // A double-width character cannot start in the last column: that cell is blanked and the
    // character goes to the next row.
    row[cursor_col_] = kDefaultBlank;
    cursor_col_ = 0;
    index();
  }
  VtRow& row = active()[cursor_row_];
  const std::size_t col = cursor_col_;
  // Overwriting one half of a double-width character orphans the other, so the neighbour is
  // blanked before the new cell is stored.
  if (col > 0 && row[col].width == 0) row[col - 1] = kDefaultBlank;
  if (row[col].width == 2 && col + 1 < cols_) row[col + 1] = kDefaultBlank;
  row[col] = VtCell{c, style_.fg, style_.bg, style_.attrs, static_cast<std::uint8_t>(w)};
  if (w == 2 && col + 1 < cols_) {
    // The right half about to be written may cover the left half of another wide character.
    // Writing at column 4 over one in columns 5 and 6 blanks column 6.
    if (col + 2 < cols_ && row[col + 1].width == 2) row[col + 2] = kDefaultBlank;
    row[col + 1] = VtCell{U' ', style_.fg, style_.bg, style_.attrs, 0};
    if (col + 2 < cols_) {
      cursor_col_ = static_cast<std::uint16_t>(col + 2);
    } else {
      cursor_col_ = static_cast<std::uint16_t>(cols_ - 1);
      wrap_pending_ = true;
    }
  } else if (col + 1 < cols_) {
    cursor_col_ = static_cast<std::uint16_t>(col + 1);
  } else {
    wrap_pending_ = true;
  }
}

// Below the region the cursor still moves down, but on the last screen row it stays and nothing
// scrolls.
void VtScreenBuffer::index() {
  if (cursor_row_ == scroll_bottom_) {
    scroll_up_region(1, true);
  } else if (cursor_row_ + 1 < rows_) {
    ++cursor_row_;
  }
}

void VtScreenBuffer::reverse_index() {
  if (cursor_row_ == scroll_top_) {
    scroll_down_region(1);
  } else if (cursor_row_ > 0) {
    --cursor_row_;
  }
}

void VtScreenBuffer::fill_rows(std::vector<VtRow>& grid, std::size_t from, std::size_t to) {
  // Every line feed at the bottom blanks a row: copying a ready row is a plain memmove,
  // where filling cell by cell is not.
  const VtCell blank = erase_blank();
  // The size test comes first, so the initially empty row is never indexed; it also rebuilds the
  // cached row after a resize. A changed background shows up in the cell comparison.
  if (blank_row_.size() != cols_ || blank_row_[0] != blank) blank_row_.assign(cols_, blank);
  for (std::size_t r = from; r < to; ++r) grid[r] = blank_row_;
}

void VtScreenBuffer::scroll_up_region(std::uint16_t n, bool to_scrollback) {
  // Margins in the wrong order would make the unsigned height below wrap to a huge number.
  if (n == 0 || scroll_bottom_ < scroll_top_) return;
  auto& grid = active();
  const std::size_t top = scroll_top_;
  const std::size_t bottom = scroll_bottom_;
  const std::size_t height = bottom - top + 1;
  // Only the top margin must be 0; the bottom one may be above the last row, and rows below it
  // stay in place.
  if (to_scrollback && top == 0 && !alt_screen_) {
    // Past height + limit repetitions only blank rows would cycle through.
    const std::size_t times = std::min<std::size_t>(n, height + kScrollbackLimit);
    for (std::size_t t = 0; t < times; ++t) {
      VtRow leaving = std::move(grid[0]);
      std::move(grid.begin() + 1, grid.begin() + static_cast<std::ptrdiff_t>(bottom) + 1,
                grid.begin());
      VtRow fresh;
      if (scrollback_.size() >= kScrollbackLimit) {
        fresh = std::move(scrollback_.front());  // reuse the dropped row's storage
        scrollback_.pop_front();
      }
      scrollback_.push_back(std::move(leaving));
      grid[bottom] = std::move(fresh);
      // The recycled row still holds old cells, possibly at an earlier width, or is empty; copying
      // the blank row over it restores both content and length.
      fill_rows(grid, bottom, bottom + 1);
    }
    return;
  }
  // Rows beyond the region's height would only scroll blank rows.
  const std::size_t times = std::min<std::size_t>(n, height);
  const auto first = grid.begin() + static_cast<std::ptrdiff_t>(top);
  // With top 0, bottom 4 and two repetitions, rows 2 to 4 become 0 to 2, and the old rows 0 and 1
  // land in 3 and 4 to be blanked.
  std::rotate(first, first + static_cast<std::ptrdiff_t>(times),
              grid.begin() + static_cast<std::ptrdiff_t>(bottom) + 1);
  fill_rows(grid, bottom + 1 - times, bottom + 1);
}

void VtScreenBuffer::scroll_down_region(std::uint16_t n) {
  if (n == 0 || scroll_bottom_ < scroll_top_) return;
  auto& grid = active();
  const std::size_t top = scroll_top_;
  const std::size_t bottom = scroll_bottom_;
  const std::size_t times = std::min<std::size_t>(n, bottom - top + 1);
  const auto last = grid.begin() + static_cast<std::ptrdiff_t>(bottom) + 1;
  // The bottom rows rotate to the top of the region, where they are blanked; they never reach the
  // scrollback.
  std::rotate(grid.begin() + static_cast<std::ptrdiff_t>(top),
              last - static_cast<std::ptrdiff_t>(times), last);
  fill_rows(grid, top, top + times);
}

// Each screen has its own slot, so saving on the alternate screen leaves the primary's saved
// cursor intact. A pending wrap is not saved, and restoring clears it.
void VtScreenBuffer::save_cursor() {
  VtSavedCursor& slot = alt_screen_ ? saved_alternate_ : saved_primary_;
  slot = {cursor_row_, cursor_col_, style_};
}

void VtScreenBuffer::restore_cursor() {
  const VtSavedCursor& slot = alt_screen_ ? saved_alternate_ : saved_primary_;
  cursor_row_ = std::min<std::uint16_t>(slot.row, rows_ - 1);
  cursor_col_ = std::min<std::uint16_t>(slot.col, cols_ - 1);
  style_ = slot.style;
  wrap_pending_ = false;
}

void VtScreenBuffer::set_alt_screen(bool on, bool with_cursor) {
  // Entering the alternate screen twice must not overwrite the primary cursor saved the first
  // time.
  if (on == alt_screen_) return;
  if (on) {
    // Uses the same slot as save_cursor on the primary screen, and must run before the cursor is
    // moved to the origin below.
    if (with_cursor) saved_primary_ = {cursor_row_, cursor_col_, style_};
    alt_screen_ = true;
    for (VtRow& row : alternate_) row.assign(cols_, kDefaultBlank);
    cursor_row_ = 0;
    cursor_col_ = 0;
    wrap_pending_ = false;
    return;
  }
  alt_screen_ = false;
  wrap_pending_ = false;
  // Without this flag the cursor stays where the alternate screen left it. The scrolling region is
  // shared and unchanged either way.
  if (with_cursor) {
    cursor_row_ = std::min<std::uint16_t>(saved_primary_.row, rows_ - 1);
    cursor_col_ = std::min<std::uint16_t>(saved_primary_.col, cols_ - 1);
    style_ = saved_primary_.style;
  }
}

// Erases the half-open range from..to, widened to whole characters: with a wide character in
// columns 4 and 5, erasing 5..8 starts at 4, and erasing 0..5 ends after column 5.
void VtScreenBuffer::erase_cells(VtRow& row, std::size_t from, std::size_t to) {
  if (from >= to) return;
  // A double-width character is erased whole, never left as one half.
  if (from > 0 && row[from].width == 0) --from;
  if (to < row.size() && row[to].width == 0) ++to;
  std::fill(row.begin() + static_cast<std::ptrdiff_t>(from),
            row.begin() + static_cast<std::ptrdiff_t>(to), erase_blank());
}

// Mode 0 erases from the cursor to the end, mode 1 from the start through the cursor's own cell,
// modes 2 and 3 everything; 3 also empties the scrollback, except on the alternate screen. The
// cursor does not move.
void VtScreenBuffer::erase_in_display(std::uint16_t mode) {
  auto& grid = active();
  switch (mode) {
    case 0:
      erase_cells(grid[cursor_row_], cursor_col_, cols_);
      fill_rows(grid, cursor_row_ + 1u, rows_);
      break;
    case 1:
      fill_rows(grid, 0, cursor_row_);
      erase_cells(grid[cursor_row_], 0, cursor_col_ + 1u);
      break;
    case 2:
    case 3:
      fill_rows(grid, 0, rows_);
      if (mode == 3 && !alt_screen_) scrollback_.clear();
      break;
    default:
      break;
  }
}

void VtScreenBuffer::erase_in_line(std::uint16_t mode) {
  VtRow& row = active()[cursor_row_];
  switch (mode) {
    case 0:
      erase_cells(row, cursor_col_, cols_);
      break;
    case 1:
      erase_cells(row, 0, cursor_col_ + 1u);
      break;
    case 2:
      erase_cells(row, 0, cols_);
      break;
    default:
      break;
  }
}

void VtScreenBuffer::insert_chars(std::uint16_t n) {
  VtRow& row = active()[cursor_row_];
  const std::size_t col = cursor_col_;
  const std::size_t count = std::min<std::size_t>(n, cols_ - col);
  const VtCell blank = erase_blank();
  // Inserting inside a double-width character splits it: both halves go.
  if (col > 0 && row[col].width == 0) row[col - 1] = row[col] = blank;
  const auto at = row.begin() + static_cast<std::ptrdiff_t>(col);
  // Source and target overlap to the right, so copying runs from the end. With 10 columns, cursor
  // 3 and n = 2, cells 3 to 7 move to 5 to 9 and the old cells 8 and 9 are lost.
  std::move_backward(at, row.end() - static_cast<std::ptrdiff_t>(count), row.end());
  std::fill(at, at + static_cast<std::ptrdiff_t>(count), blank);
  if (row.back().width == 2) row.back() = blank;  // its right half was pushed off the row
}

void VtScreenBuffer::delete_chars(std::uint16_t n) {
  VtRow& row = active()[cursor_row_];
  const std::size_t col = cursor_col_;
  const std::size_t count = std::min<std::size_t>(n, cols_ - col);
  const VtCell blank = erase_blank();
  // A double-width character that loses one half loses the other too.
  if (col > 0 && row[col].width == 0) row[col - 1] = blank;
  // The first surviving cell may be a right half whose left half is being deleted.
  if (col + count < cols_ && row[col + count].width == 0) row[col + count] = blank;
  const auto at = row.begin() + static_cast<std::ptrdiff_t>(col);
  std::move(at + static_cast<std::ptrdiff_t>(count), row.end(), at);
  std::fill(row.end() - static_cast<std::ptrdiff_t>(count), row.end(), blank);
}

void VtScreenBuffer::insert_lines(std::uint16_t n) {
  // Outside the scrolling region the request is ignored. Inside, this is a downward scroll of the
  // rows from the cursor to the bottom margin; rows above the cursor stay.
  if (cursor_row_ < scroll_top_ || cursor_row_ > scroll_bottom_) return;
  auto& grid = active();
  const std::size_t times = std::min<std::size_t>(n, scroll_bottom_ - cursor_row_ + 1u);
  const auto first = grid.begin() + cursor_row_;
  const auto last = grid.begin() + scroll_bottom_ + 1;
  std::rotate(first, last - static_cast<std::ptrdiff_t>(times), last);
  fill_rows(grid, cursor_row_, cursor_row_ + times);
}

// Rows removed here are discarded, even at the top of the primary screen, unlike those scrolled
// out by index.
void VtScreenBuffer::delete_lines(std::uint16_t n) {
  if (cursor_row_ < scroll_top_ || cursor_row_ > scroll_bottom_) return;
  auto& grid = active();
  const std::size_t times = std::min<std::size_t>(n, scroll_bottom_ - cursor_row_ + 1u);
  const auto first = grid.begin() + cursor_row_;
  std::rotate(first, first + static_cast<std::ptrdiff_t>(times), grid.begin() + scroll_bottom_ + 1);
  fill_rows(grid, scroll_bottom_ + 1u - times, scroll_bottom_ + 1u);
}

}  // namespace tavo::remote::pty
