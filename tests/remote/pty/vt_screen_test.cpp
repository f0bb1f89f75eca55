#include "remote/pty/vt_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavo::remote::pty {
namespace {

using namespace std::literals;

const VtColor kRed = VtColor::palette(1);

VtScreenBuffer fed(std::uint16_t cols, std::uint16_t rows, std::string_view bytes) {
  VtScreenBuffer b(cols, rows);
  b.feed(bytes);
  return b;
}

const VtCell& cell(const VtScreenBuffer& b, std::size_t row, std::size_t col) {
  return b.active_grid().at(row).at(col);
}

std::string line(const VtScreenBuffer& b, std::size_t row) {
  return VtScreenBuffer::row_to_plain_line(b.active_grid().at(row));
}

struct Pos {
  std::uint16_t row;
  std::uint16_t col;
};

TEST(VtScreenBuffer, SizesAreClampedAndResizeKeepsContentWithoutReflow) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  for (const Case& c : {Case{5, 2, 10, 4}, Case{1000, 1000, 500, 240}, Case{80, 24, 80, 24}}) {
    const VtScreenBuffer b(c.cols, c.rows);
    EXPECT_EQ(b.cols(), c.want_cols);
    EXPECT_EQ(b.rows(), c.want_rows);
    ASSERT_EQ(b.primary_grid().size(), c.want_rows);
    EXPECT_EQ(b.primary_grid()[0].size(), c.want_cols);
    EXPECT_EQ(b.alternate_grid().size(), c.want_rows);
  }

  // Same size: nothing changes, not even a pending wrap.
  VtScreenBuffer b = fed(16, 4, "\x1b[2;3r0123456789abcdef");
  b.resize(16, 4);
  EXPECT_TRUE(b.wrap_pending());
  EXPECT_EQ(b.scroll_top(), 1);

  // Narrower and shorter: rows are cut, region reset, cursor clamped, wrap cleared.
  b.resize(12, 4);
  EXPECT_EQ(line(b, 0), "0123456789ab");
  EXPECT_EQ(b.cursor_col(), 11);
  EXPECT_FALSE(b.wrap_pending());
  EXPECT_EQ(b.scroll_top(), 0);
  EXPECT_EQ(b.scroll_bottom(), 3);
  b.resize(20, 6);
  EXPECT_EQ(line(b, 0), "0123456789ab");  // the cut cells do not come back
  EXPECT_EQ(b.active_grid()[5].size(), 20u);
}

TEST(VtScreenBuffer, AutomaticWrapWaitsForTheNextCharacter) {
  VtScreenBuffer b = fed(10, 4, "0123456789");
  EXPECT_EQ(b.cursor_col(), 9);
  EXPECT_TRUE(b.wrap_pending());
  b.feed("a");
  EXPECT_EQ(line(b, 1), "a");
  EXPECT_EQ(b.cursor_row(), 1);
  EXPECT_EQ(b.cursor_col(), 1);

  b = fed(10, 4, "0123456789\rX");
  EXPECT_EQ(line(b, 0), "X123456789");
  EXPECT_EQ(line(b, 1), "");
}

TEST(VtScreenBuffer, DoubleWidthCharactersKeepBothHalvesTogether) {
  // At the last column the character goes whole to the next row.
  VtScreenBuffer b = fed(10, 4, "012345678\xe4\xb8\xad");
  EXPECT_EQ(line(b, 0), "012345678");
  EXPECT_EQ(cell(b, 0, 9), VtCell{});
  EXPECT_EQ(cell(b, 1, 0).ch, 0x4E2Du);
  EXPECT_EQ(cell(b, 1, 0).width, 2);
  EXPECT_EQ(cell(b, 1, 1).width, 0);
  EXPECT_EQ(b.cursor_row(), 1);
  EXPECT_EQ(b.cursor_col(), 2);

  // Writing over the right half destroys the left half.
  b = fed(10, 4, "\xe4\xb8\xad\x1b[1;2Ha");
  EXPECT_EQ(cell(b, 0, 0), VtCell{});
  EXPECT_EQ(line(b, 0), " a");

  // Writing over the left half destroys the right half.
  b = fed(10, 4, "\xe4\xb8\xad\x1b[1;1Ha");
  EXPECT_EQ(cell(b, 0, 1), VtCell{});

  // A double-width character ending on the last column leaves a pending wrap.
  b = fed(10, 4, "01234567\xe4\xb8\xad");
  EXPECT_EQ(b.cursor_col(), 9);
  EXPECT_TRUE(b.wrap_pending());
}

TEST(VtScreenBuffer, ZeroWidthCharactersAreDropped) {
  const VtScreenBuffer b = fed(10, 4, "e\xcc\x81" "\xef\xb8\x8f" "\xe2\x80\x8b");
  EXPECT_EQ(line(b, 0), "e");
  EXPECT_EQ(b.cursor_col(), 1);
}

TEST(VtScreenBuffer, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view bytes;
    std::u32string_view chars;
  };
  const Case cases[] = {
      {"\xe4\xb8" "A", U"\uFFFDA"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},
      {"\xe0\x80\x80Z", U"\uFFFDZ"},          // overlong: one replacement for the sequence
      {"\xed\xa0\x80", U"\uFFFD"},             // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD"},         // past U+10FFFF
      {"\xf8\xff\x80", U"\uFFFD\uFFFD\uFFFD"},  // never-starting bytes and a stray continuation
      {"\xc3\x1b[1mA", U"\uFFFDA"},            // ESC ends a pending character
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const VtScreenBuffer b = fed(20, 4, c.bytes);
    std::u32string got;
    for (const VtCell& cell : b.active_grid()[0]) {
      if (cell.width != 0 && cell.ch != U' ') got.push_back(static_cast<char32_t>(cell.ch));
    }
    EXPECT_EQ(got, c.chars);
  }

  // A character split across feeds is written once, whole.
  VtScreenBuffer b(10, 4);
  b.feed("\xe4");
  b.feed("\xb8");
  EXPECT_EQ(b.cursor_col(), 0);
  b.feed("\xad");
  EXPECT_EQ(cell(b, 0, 0).ch, 0x4E2Du);
  EXPECT_EQ(b.cursor_col(), 2);
}

TEST(VtScreenBuffer, ScrollbackTakesRowsLeavingThePrimaryScreenOnly) {
  VtScreenBuffer b = fed(10, 4, "top\n\n\n");
  EXPECT_TRUE(b.scrollback().empty());
  b.feed("\n");
  ASSERT_EQ(b.scrollback().size(), 1u);
  EXPECT_EQ(VtScreenBuffer::row_to_plain_line(b.scrollback()[0]), "top");

  b = VtScreenBuffer(10, 4);
  b.feed("first\r\n");
  for (int i = 0; i < 3003; ++i) b.feed("x\r\n");
  EXPECT_EQ(b.scrollback().size(), 3000u);
  EXPECT_EQ(VtScreenBuffer::row_to_plain_line(b.scrollback()[0]), "x");

  // The alternate screen scrolls without keeping anything; so does a region not at the top.
  b = fed(10, 4, "\x1b[?1049h\n\n\n\n\n\n");
  EXPECT_TRUE(b.scrollback().empty());
  b = fed(10, 4, "\x1b[2;4r\x1b[4;1Hx\n\n\n");
  EXPECT_TRUE(b.scrollback().empty());
  EXPECT_EQ(b.cursor_row(), 3);
}

TEST(VtScreenBuffer, AlternateScreenKeepsThePrimaryScreenAndCursor) {
  VtScreenBuffer b = fed(10, 4, "\x1b[31mhello\r\nab");
  const auto primary = b.primary_grid();
  b.feed("\x1b[?1049h\x1b[0mALT");
  EXPECT_TRUE(b.alt_screen());
  EXPECT_EQ(line(b, 0), "ALT");
  b.feed("\x1b[2;2H\x1b[?1049h");  // already shown: not cleared again
  EXPECT_EQ(line(b, 0), "ALT");
  EXPECT_EQ(b.cursor_row(), 1);
  b.feed("\x1b[?1049l");
  EXPECT_FALSE(b.alt_screen());
  EXPECT_EQ(b.primary_grid(), primary);
  EXPECT_EQ(b.cursor_row(), 1);
  EXPECT_EQ(b.cursor_col(), 2);
  EXPECT_EQ(b.style().fg, kRed);

  // 47 and 1047 switch screens without saving the cursor.
  b = fed(10, 4, "ab\x1b[?47hxyz\x1b[?47l");
  EXPECT_EQ(line(b, 0), "ab");
  EXPECT_EQ(b.cursor_col(), 3);
}

TEST(VtScreenBuffer, CursorMovesAreClampedToTheScreenAndRegion) {
  struct Case {
    std::string_view bytes;
    Pos want;
  };
  const Case cases[] = {
      {"\x1b[65535B", {9, 0}},                         // stops at the bottom margin
      {"\x1b[20;1H\x1b[65535B", {23, 0}},              // below the region: the last row
      {"\x1b[65535C", {0, 79}},
      {"\x1b[8;5H\x1b[65535A", {4, 4}},                // stops at the top margin
      {"\x1b[2;5H\x1b[65535A", {0, 4}},                // above the region: row 0
      {"\x1b[3;10H\x1b[4D", {2, 5}},
      {"\x1b[3;10H\x1b[D", {2, 8}},
      {"\x1b[3;10H\x1b[0D", {2, 8}},                   // a zero count moves one
      {"\x1b[3;10H\x1b[2E", {4, 0}},
      {"\x1b[3;10H\x1b[65535E", {23, 0}},              // next line ignores the region
      {"\x1b[3;10H\x1b[9F", {0, 0}},
      {"\x1b[3;10H\x1b[G", {2, 0}},
      {"\x1b[3;10H\x1b[0`", {2, 0}},
      {"\x1b[3;10H\x1b[300G", {2, 79}},
      {"\x1b[3;10H\x1b[H", {0, 0}},
      {"\x1b[;7H", {0, 6}},
      {"\x1b[5H", {4, 0}},
      {"\x1b[999;999f", {23, 79}},
      {"\x1b[3;10H\x1b[7d", {6, 9}},
      {"\x1b[1=;+3H", {0, 2}},                         // unreadable pieces count as 0
      {"\x1b[-1;4H", {0, 3}},
      {"\x1b[99999999999;4H", {0, 3}},                 // past 32 bits: 0
      {"\x1b[4294967296;4H", {0, 3}},
      {"\x1b[4294967295;4H", {23, 3}},                 // 32-bit but past 65535: 65535
      {"\x1b[ 2 ;3H", {1, 2}},                         // pieces are trimmed
      {"\x1b[3;10H\t", {2, 16}},
      {"\x1b[1;79H\t\t", {0, 79}},
      {"\x1b[3;10H\b\b", {2, 7}},
      {"\x1b[3;10H\x1b[s\x1b[H\x1b[u", {2, 9}},
      {"\x1b[3;10H\x1b" "7\x1b[H\x1b" "8", {2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(80, 24);
    b.feed("\x1b[5;10r");
    b.feed(c.bytes);
    EXPECT_EQ(b.cursor_row(), c.want.row);
    EXPECT_EQ(b.cursor_col(), c.want.col);
  }
}

TEST(VtScreenBuffer, ScrollingRegionIsSetOnlyWhenTopIsAboveBottom) {
  struct Case {
    std::string_view bytes;
    std::uint16_t top, bottom;
  };
  const Case cases[] = {
      {"\x1b[5;10r", 4, 9},   {"\x1b[10;5r", 0, 23}, {"\x1b[r", 0, 23},
      {"\x1b[0;0r", 0, 23},   {"\x1b[3r", 2, 23},     {"\x1b[20;999r", 19, 23},
      {"\x1b[24;24r", 0, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(80, 24);
    b.feed("\x1b[7;7Hx");
    b.feed(c.bytes);
    EXPECT_EQ(b.scroll_top(), c.top);
    EXPECT_EQ(b.scroll_bottom(), c.bottom);
    EXPECT_EQ(b.cursor_row(), 0);
    EXPECT_EQ(b.cursor_col(), 0);
  }
}

/// Rows 0..3 hold "0", "1", "2", "3" before each case runs.
TEST(VtScreenBuffer, LineOperationsMoveWholeRowsInsideTheRegion) {
  struct Case {
    std::string_view bytes;
    std::string_view rows;  // the four lines joined by '|'
  };
  const Case cases[] = {
      {"\x1b[2;1H\x1b[L", "0||1|2"},
      {"\x1b[2;1H\x1b[65535L", "0|||"},
      {"\x1b[2;1H\x1b[M", "0|2|3|"},
      {"\x1b[2;3r\x1b[2;1H\x1b[L", "0||1|3"},
      {"\x1b[2;3r\x1b[4;1H\x1b[L", "0|1|2|3"},  // outside the region: nothing
      {"\x1b[2;3r\x1b[1;1H\x1b[M", "0|1|2|3"},
      {"\x1b[2S", "2|3||"},
      {"\x1b[65535S", "|||"},
      {"\x1b[T", "|0|1|2"},
      {"\x1b[2;3r\x1b[T", "0||1|3"},
      {"\x1b[2;3r\x1b[3;1H\n", "0|2||3"},        // index at the bottom margin
      {"\x1b[2;3r\x1b[2;1H\x1bM", "0||1|3"},     // reverse index at the top margin
      {"\x1b[1;1H\x1bM", "|0|1|2"},
      {"\x1b[4;1H\x1b" "D", "1|2|3|"},
      {"\x1b[2;3H\x1b" "Ex", "0|1|x|3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(10, 4);
    b.feed("0\r\n1\r\n2\r\n3");
    b.feed(c.bytes);
    std::string rows;
    for (std::size_t r = 0; r < 4; ++r) rows += (r ? "|" : "") + line(b, r);
    EXPECT_EQ(rows, c.rows);
  }
}

/// Row 0 holds "0123456789" and the cursor stands on column 3 before each case runs.
TEST(VtScreenBuffer, ErasingAndCharacterEditingUseTheBackgroundOfTheStyle) {
  struct Case {
    std::string_view bytes;
    std::string_view text;     // row 0
    std::string_view red_bg;   // 'r' where row 0 has a red background
  };
  const Case cases[] = {
      {"\x1b[K", "012", "...rrrrrrr"},
      {"\x1b[0K", "012", "...rrrrrrr"},
      {"\x1b[1K", "    456789", "rrrr......"},
      {"\x1b[2K", "", "rrrrrrrrrr"},
      {"\x1b[5K", "0123456789", ".........."},
      {"\x1b[2X", "012  56789", "...rr....."},
      {"\x1b[65535X", "012", "...rrrrrrr"},
      {"\x1b[2P", "01256789", "........rr"},
      {"\x1b[65535P", "012", "...rrrrrrr"},
      {"\x1b[2@", "012  34567", "...rr....."},
      {"\x1b[65535@", "012", "...rrrrrrr"},
      {"\x1b[J", "012", "...rrrrrrr"},
      {"\x1b[1J", "    456789", "rrrr......"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(10, 4);
    b.feed("0123456789\x1b[1;4H\x1b[41m");
    b.feed(c.bytes);
    EXPECT_EQ(line(b, 0), c.text);
    std::string red;
    for (const VtCell& cell : b.active_grid()[0]) {
      red.push_back(cell.bg == kRed ? 'r' : '.');
      if (cell.bg == kRed) {
        EXPECT_TRUE(cell.fg.is_default() && cell.attrs == 0);
      }
    }
    EXPECT_EQ(red, c.red_bg);
  }

  VtScreenBuffer b = fed(10, 4, "top\r\n\n\n\n\x1b[41m\x1b[2J");
  for (const VtRow& row : b.active_grid()) {
    for (const VtCell& cell : row) EXPECT_EQ(cell.bg, kRed);
  }
  EXPECT_EQ(b.scrollback().size(), 1u);
  b.feed("\x1b[?1049h\x1b[3J");
  EXPECT_EQ(b.scrollback().size(), 1u);  // not from the alternate screen
  b.feed("\x1b[?1049l\x1b[3J");
  EXPECT_TRUE(b.scrollback().empty());
}

TEST(VtScreenBuffer, SelectGraphicRendition) {
  struct Case {
    std::string_view sgr;
    VtStyle want;
  };
  const VtStyle bold_red{kRed, {}, kVtBold};
  const Case cases[] = {
      {"\x1b[1;31m\x1b[m", {}},
      {"\x1b[1;31m\x1b[0m", {}},
      {"\x1b[1;2;3;4;7m", {{}, {}, kVtBold | kVtDim | kVtItalic | kVtUnderline | kVtInverse}},
      {"\x1b[1;2;3;4;7;22;23;24;27m", {}},
      {"\x1b[31;47m", {kRed, VtColor::palette(7), 0}},
      {"\x1b[97;100m", {VtColor::palette(15), VtColor::palette(8), 0}},
      {"\x1b[31;41;39;49m", {}},
      {"\x1b[38;5;300m", {VtColor::palette(255), {}, 0}},
      {"\x1b[48;2;1;2;3m", {{}, VtColor::direct(1, 2, 3), 0}},
      {"\x1b[38;2;999;0;256m", {VtColor::direct(255, 0, 255), {}, 0}},
      {"\x1b[38;2;1;2m", {{}, {}, kVtBold | kVtDim}},  // too short: 38 alone, then codes
      {"\x1b[38m", {}},
      {"\x1b[1;31;5;6;8;9;21m", bold_red},           // unsupported codes are ignored
      {"\x1b[1;31m\x1b[>4;1m", bold_red},            // private marker: not SGR
      // 30 parameters: only the first 24 take effect.
      {"\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;31;1;1;1;1;1;1m", {kRed, {}, 0}},
      // Sub-parameters belong to their parameter, as the standard writes them.
      {"\x1b[38:2::10:20:30m", {VtColor::direct(10, 20, 30), {}, 0}},
      {"\x1b[38:2:0:10:20:30:0:0m", {VtColor::direct(10, 20, 30), {}, 0}},
      {"\x1b[48:2:10:20:30m", {{}, VtColor::direct(10, 20, 30), 0}},
      {"\x1b[38:5:300m", {VtColor::palette(255), {}, 0}},
      {"\x1b[38:5:9;1m", {VtColor::palette(9), {}, kVtBold}},
      {"\x1b[38:2:1:2;3m", {{}, {}, kVtItalic}},     // incomplete: the group is skipped
      {"\x1b[38:7:1:2:3m", {}},
      {"\x1b[4:3m", {{}, {}, kVtUnderline}},          // a styled underline is an underline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sgr));
    const VtScreenBuffer b = fed(10, 4, c.sgr);
    EXPECT_EQ(b.style(), c.want);
  }
}

TEST(VtScreenBuffer, OscAnnouncesTitleDirectoryAndClipboard) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string> title, cwd, clipboard;
  };
  const std::string long_title(200, 'x');
  const std::string long_title_osc = "\x1b]0;" + long_title + "\x07";
  const Case cases[] = {
      {"\x1b]0;hello\x07", "hello", {}, {}},
      {"\x1b]2;hello\x1b\\", "hello", {}, {}},
      {"\x1b] 2 ;  spaced \x07", "  spaced ", {}, {}},
      {"\x1b]2;\x07", "", {}, {}},
      {"\x1b]2;a;b\x07", "a;b", {}, {}},
      {long_title_osc, long_title.substr(0, 160), {}, {}},
      {"\x1b]2;\xc3\xa9t\xc3\xa9\x07", "\xc3\xa9t\xc3\xa9", {}, {}},
      {"\x1b]2;\xff\x07", {}, {}, {}},  // not UTF-8
      {"\x1b]2\x07", {}, {}, {}},         // no ';'
      {"\x1b]1;icon\x07", {}, {}, {}},
      {"\x1b]7;file://host/home/u\x07", {}, "/home/u", {}},
      {"\x1b]7;file://host\x07", {}, "file://host", {}},
      {"\x1b]7;/tmp\x07", {}, "/tmp", {}},
      {"\x1b]7;\x07", {}, {}, {}},
      {"\x1b]52;c;aGVsbG8=\x07", {}, {}, "aGVsbG8="},
      {"\x1b]52;c; aGk= \x07", {}, {}, "aGk="},
      {"\x1b]52;c;?\x07", {}, {}, {}},
      {"\x1b]52;c;\x07", {}, {}, {}},
      {"\x1b]52;aGk=\x07", {}, {}, {}},
      {"\x1b]2;one\x07\x1b]2;two\x07", "two", {}, {}},  // the last one wins
      {"\x1b]2;gone\x1b[1m", {}, {}, {}},                 // interrupted: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(10, 4);
    const VtFeedEvents ev = b.feed(c.bytes);
    EXPECT_EQ(ev.title, c.title);
    EXPECT_EQ(ev.cwd, c.cwd);
    std::optional<std::string> clipboard;
    if (ev.clipboard) clipboard.emplace(ev.clipboard->begin(), ev.clipboard->end());
    EXPECT_EQ(clipboard, c.clipboard);
    EXPECT_EQ(b.osc_title(), c.title.value_or(""));
    EXPECT_EQ(line(b, 0), "");
  }

  VtScreenBuffer b(10, 4);
  b.feed("\x1b]7;/a\x07");
  EXPECT_FALSE(b.feed("\x1b]7;\x07").cwd);
  EXPECT_EQ(b.osc_cwd(), "/a");
  EXPECT_TRUE(b.feed("\a").bell);
  EXPECT_FALSE(b.feed("x").bell);
}

TEST(VtScreenBuffer, OscBodiesAreBoundedAndSplitAcrossFeeds) {
  VtScreenBuffer b(10, 4);
  b.feed("\x1b]52;c;");
  const std::string chunk(100000, 'A');
  for (int i = 0; i < 4; ++i) b.feed(chunk);
  const VtFeedEvents ev = b.feed("\x07");
  ASSERT_TRUE(ev.clipboard);
  EXPECT_EQ(ev.clipboard->size(), VtScreenBuffer::kMaxOscBytes - 5);  // body cut at 256 KiB

  b.feed("\x1b]2;ti");
  b.feed("tle\x1b");
  EXPECT_EQ(b.feed("\\").title, "title");
}

TEST(VtScreenBuffer, InterruptedAndUnknownSequencesDegrade) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"\x1b[3\nA", "A"},               // an abandoned CSI loses the interrupting byte
      {"\x1b[3\x80" "A", "A"},
      {"\x1b]2;t\x1b[1mA", "A"},        // an interrupted OSC yields nothing; the CSI runs
      {"\x1b(0qq", "qq"},               // designations are skipped with their byte
      {"\x1b#8A", "A"},
      {"\x1b\x1b[1mA", "[1mA"},         // ESC after ESC is ignored
      {"a\x1b\\b", "ab"},               // a stray string terminator
      {"\x1bZ\x1b=\x1b>A", "A"},
      {"\x1b[?1;2c\x1b[6n\x1b[>c\x1b[5t\x1b[2 qA", "A"},  // queries are not answered
      {"a\x00\x01\x0e\x7f" "b"sv, "ab"},
      // Device control, SOS, PM and APC strings are consumed, never drawn.
      {"\x1bPq#0;2;0;0;0#1!6~\x1b\\A", "A"},
      {"\x1bP1$r0m\x07" "A", "A"},
      {"\x1bXsos\x1b\\A", "A"},
      {"\x1b^pm\x1b\\A", "A"},
      {"\x1b_apc\x1b\\A", "A"},
      {"\x1bPabc\x1b[1mA", "A"},          // interrupted like an OSC
      {"\x1bPtmux;\x1b\x1b]2;x\x07\x1b\\A", "]2;xA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const VtScreenBuffer b = fed(20, 4, c.bytes);
    EXPECT_EQ(b.render_plain_text(0), c.text);
    EXPECT_EQ(b.parse_state(), VtParseState::Ground);
  }
  EXPECT_EQ(fed(20, 4, "\x1b]2;gone\x1b[1mA").style().attrs, kVtBold);

  // Parameter text past 128 bytes is cut.
  const std::string long_csi = "\x1b[" + std::string(200, '1') + "mA";
  EXPECT_EQ(fed(20, 4, long_csi).render_plain_text(0), "A");
}

TEST(VtScreenBuffer, PrivateModes) {
  VtScreenBuffer b = fed(10, 4, "\x1b[?1;2004h\x1b[?25l");
  EXPECT_TRUE(b.app_cursor_keys());
  EXPECT_TRUE(b.bracketed_paste());
  EXPECT_FALSE(b.cursor_visible());
  b.feed("\x1b[?1l\x1b[?2004;25;9999l\x1b[?h");
  EXPECT_FALSE(b.app_cursor_keys());
  EXPECT_FALSE(b.bracketed_paste());
  EXPECT_FALSE(b.cursor_visible());
  b.feed("\x1b[25h");  // no marker: not a private mode
  EXPECT_FALSE(b.cursor_visible());
}

TEST(VtScreenBuffer, FullResetRestoresANewBuffer) {
  VtScreenBuffer b(12, 5);
  b.feed("\x1b]2;t\x07\x1b]7;/x\x07line\r\n\n\n\n\n\x1b[?1;2004h\x1b[?25l\x1b[31m\x1b[2;3r\x1b" "7");
  b.feed("\x1b[?1049habc");
  b.feed("\x1b" "c");
  const VtScreenBuffer fresh(12, 5);
  EXPECT_EQ(b.osc_title(), "");
  EXPECT_EQ(b.osc_cwd(), "");
  EXPECT_TRUE(b.scrollback().empty());
  EXPECT_EQ(b.serialize_ansi_snapshot(), fresh.serialize_ansi_snapshot());
  EXPECT_EQ(b.saved_primary(), fresh.saved_primary());
  EXPECT_EQ(b.scroll_top(), 0);
  EXPECT_EQ(b.scroll_bottom(), 4);
}

// A double-width character is never left as one half: an edit that cuts one erases both,
// so the screen redraws without shifting the rest of its row.
TEST(VtScreenBuffer, EditsThatCutADoubleWidthCharacterEraseItWhole) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // Row 0 holds 中文x (columns 0-1, 2-3, 4).
  const Case cases[] = {
      {"\x1b[1;2H\x1b[K", ""},
      {"\x1b[1;3H\x1b[1K", "    x"},
      {"\x1b[1;2H\x1b[X", "  \xe6\x96\x87x"},
      {"\x1b[1;3H\x1b[X", "\xe4\xb8\xad  x"},
      {"\x1b[1;2H\x1b[2X", "    x"},
      {"\x1b[1;2H\x1b[@", "   \xe6\x96\x87x"},
      {"\x1b[1;2H\x1b[P", " \xe6\x96\x87x"},
      {"\x1b[1;1H\x1b[P", " \xe6\x96\x87x"},
      {"\x1b[1;3H\x1b[7@", "\xe4\xb8\xad"},  // pushed to the last column: erased
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(10, 4);
    b.feed("\xe4\xb8\xad\xe6\x96\x87x");
    b.feed(c.bytes);
    EXPECT_EQ(line(b, 0), c.text);
    const VtRow& row = b.active_grid()[0];
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i].width == 2) {
        EXPECT_TRUE(i + 1 < row.size() && row[i + 1].width == 0) << i;
      }
      if (row[i].width == 0) {
        EXPECT_TRUE(i > 0 && row[i - 1].width == 2) << i;
      }
    }
  }

  // A character that does not fit the last column, written over a right half there.
  VtScreenBuffer b = fed(10, 4, "01234567\xe4\xb8\xad\r\x1b[9C\xe6\x96\x87");
  EXPECT_EQ(line(b, 0), "01234567");
  EXPECT_EQ(cell(b, 0, 8), VtCell{});
  EXPECT_EQ(line(b, 1), "\xe6\x96\x87");

  b = fed(12, 4, "012345678\xe4\xb8\xad");
  b.resize(10, 4);
  EXPECT_EQ(line(b, 0), "012345678");
  EXPECT_EQ(b.active_grid()[0][9], VtCell{});
}

TEST(CharCellWidth, FollowsTheTable) {
  struct Case {
    std::uint32_t c;
    int width;
  };
  const Case cases[] = {
      {0x00, 0},     {0x1F, 0},     {0x20, 1},     {0x7E, 1},     {0x7F, 0},      {0x9F, 0},
      {0xA0, 1},     {0x2FF, 1},    {0x300, 0},    {0x36F, 0},    {0x370, 1},     {0x10FF, 1},
      {0x1100, 2},   {0x115F, 2},   {0x1160, 1},   {0x200A, 1},   {0x200B, 0},    {0x200F, 0},
      {0x2E80, 2},   {0x303E, 2},   {0x303F, 1},   {0x3040, 2},   {0x4E2D, 2},    {0xA4CF, 2},
      {0xA4D0, 1},   {0xAC00, 2},   {0xD7A3, 2},   {0xF900, 2},   {0xFE00, 0},    {0xFE0F, 0},
      {0xFE10, 2},   {0xFE6F, 2},   {0xFF01, 2},   {0xFF60, 2},   {0xFF61, 1},    {0xFFE6, 2},
      {0xFFFD, 1},   {0x1F300, 2},  {0x1F600, 2},  {0x1FAFF, 2},  {0x1FB00, 1},   {0x20000, 2},
      {0x2FFFD, 2},  {0x2FFFE, 1},  {0x10FFFF, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(char_cell_width(c.c), c.width) << std::hex << c.c;
}

}  // namespace
}  // namespace tavo::remote::pty
