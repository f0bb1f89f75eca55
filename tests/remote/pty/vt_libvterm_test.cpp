// The screen model against libvterm: the same bytes, the same screen, cell by cell, on
// the sequences both understand; and a short table of the places where this model
// deliberately reads a sequence differently.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "remote/pty/vt_screen.hpp"
#include "remote/pty/vterm_peer.hpp"

namespace tavo::remote::pty {
namespace {

using namespace std::literals;

std::string printable(std::string_view bytes) { return testing::PrintToString(std::string(bytes)); }

std::string difference_after(std::string_view bytes, int cols, int rows, bool with_scrollback) {
  VtScreenBuffer ours(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
  VtermPeer peer(cols, rows);
  ours.feed(bytes);
  peer.feed(bytes);
  return describe_vterm_difference(ours, peer, with_scrollback);
}

TEST(VtLibvterm, SameScreenOnSharedSequences) {
  const std::string_view streams[] = {
      // text, wrap, scrolling into the scrollback
      "hello world\r\nsecond line\r\n",
      "0123456789012345678901234567890123456789 wraps onto the next row",
      "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12",
      "abc\bX\tY\t\tZ\r\n\t\t\t\t\t\t\tend",
      "0123456789012345678901234567890123456789\r\nafter an exact fill",
      // cursor movement
      "\x1b[5;10Hx\x1b[2Ay\x1b[3Bz\x1b[4Cw\x1b[6Dv\x1b[2Eu\x1b[Ft\x1b[20Gs\x1b[3dr",
      "\x1b[99;99Hx\x1b[Hy\x1b[;5Hz\x1b[0;0Hw\x1b[65535A\x1b[65535D!",
      "\x1b[3;4Hsaved\x1b" "7\x1b[1;1Hmoved\x1b" "8back",
      // erasing
      "fill the first row\r\nand the second one\r\nthird\x1b[2;5H\x1b[K",
      "fill the first row\r\nand the second one\r\nthird\x1b[2;5H\x1b[1K",
      "fill the first row\r\nand the second one\r\nthird\x1b[2;5H\x1b[2K",
      "fill the first row\r\nand the second one\r\nthird\x1b[2;5H\x1b[J",
      "fill the first row\r\nand the second one\r\nthird\x1b[2;5H\x1b[1J",
      "fill the first row\r\nand the second one\r\nthird\x1b[2J",
      "0123456789abcdefghij\x1b[1;5H\x1b[3X\x1b[2P\x1b[4@",
      "\x1b[44mcoloured\x1b[2J\x1b[3;3H\x1b[42m\x1b[K\x1b[m",
      // scrolling regions
      "a\r\nb\r\nc\r\nd\r\ne\r\nf\x1b[2;4r\x1b[4;1H\n\nx\x1b[2;1H\x1bMy",
      "a\r\nb\r\nc\r\nd\r\ne\r\nf\x1b[2;5r\x1b[3;1H\x1b[2L\x1b[4;1H\x1b[M",
      "a\r\nb\r\nc\r\nd\r\ne\r\nf\x1b[2;5r\x1b[2S\x1b[T\x1b[r\x1b[5;1H\x1b[3L",
      "a\r\nb\r\nc\r\nd\x1b[1;3r\x1b[3;1H\n\n\nscrolled\x1b[r",
      "\x1b[3;5r\x1b[7;1Hbelow\n\n\n\n\nstill below",
      // wide and combining characters
      "\xe4\xb8\xad\xe6\x96\x87 and \xed\x95\x9c\xea\xb8\x80, e\xcc\x81t\xc3\xa9",
      "0123456789012345678901234567890123456789\xe4\xb8\xad",
      "\xef\xbc\xa1\xef\xbc\xa2 fullwidth, \xf0\x9f\x98\x80 emoji",
      "\xe4\xb8" "A\xed\xa0\x80\xe0\x80\x80\xff!",
      // graphic rendition
      "\x1b[1mbold\x1b[22m \x1b[3mitalic\x1b[23m \x1b[4mul\x1b[24m \x1b[7mrev\x1b[27m plain",
      "\x1b[31mred\x1b[42mgreen bg\x1b[39mdefault fg\x1b[49m\x1b[93;104mbright\x1b[0m",
      "\x1b[38;5;196mindexed\x1b[48;5;21m bg\x1b[38;2;10;20;30m rgb\x1b[48;2;200;100;50m bg\x1b[m",
      "\x1b[38:5:100mcolon\x1b[48:2:1:2:3m rgb\x1b[m",
      "\x1b[1;4;31;46mmixed\x1b[0;7mreset\x1b[m",
      // alternate screen
      "primary\r\nlines\x1b[?1049halt\x1b[5;5Hcontent\x1b[?1049lback",
      "p\x1b[?1049h\x1b[2Jfull\r\nscreen\r\n\n\n\n\n\n\n\n\nscrolls",
      // strings and sequences both skip
      "\x1b]2;title\x07\x1b]7;file:///tmp\x1b\\text\x1bP1$r0m\x1b\\ more",
      "\x1b[?25l\x1b[?2004h\x1b[?1h\x1b[>4;1m\x1b[6n\x1b[c\x1b(Bkept",
  };
  for (std::string_view s : streams) {
    SCOPED_TRACE(printable(s));
    EXPECT_EQ(difference_after(s, 40, 10, true), "");
  }
}

// Random streams of shared sequences, compared after every token. Each token is one
// complete sequence, so a difference names the token that caused it.
struct Vocabulary {
  bool regions;      // scrolling regions and the moves that keep to them differently
  bool wide;         // double-width characters
  bool alt_screen;
};

/// A decimal parameter from `min` to `max`, or none.
std::string number(std::mt19937& rng, int max, int min = 0) {
  const int n = std::uniform_int_distribution<int>(min - 1, max)(rng);
  return n < min ? "" : std::to_string(n);
}

constexpr int kPeerCols = 23;
constexpr int kPeerRows = 7;

std::string random_token(std::mt19937& rng, const Vocabulary& v) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static constexpr std::string_view kWords[] = {"a", "word ", "lorem ipsum ", "0123456789",
                                                "x", "  ", "--==--"};
  static constexpr std::string_view kWide[] = {"\xe4\xb8\xad", "\xed\x95\x9c", "\xef\xbc\xa1",
                                               "\xe3\x81\x82"};
  switch (pick(24)) {
    case 0:
    case 1:
    case 2:
      return std::string(kWords[pick(std::size(kWords))]);
    case 3:
      return v.wide ? std::string(kWide[pick(std::size(kWide))]) : "w";
    case 4:
      return "\r\n";
    case 5:
      return std::string(1, "\r\n\b\t"[pick(4)]);
    case 6:
      return "\x1b[" + number(rng, 30) + std::string(1, "CDGd`"[pick(5)]);
    case 7:
      return "\x1b[" + number(rng, 12) + ";" + number(rng, 45) + "H";
    case 8:
      // Cursor up and down keep to the scrolling region here, not in libvterm.
      return "\x1b[" + number(rng, 12) + std::string(1, v.regions ? "EF"[pick(2)] : "ABEF"[pick(4)]);
    case 9:
      // libvterm erases half of a double-width character where this model erases it whole.
      return "\x1b[" + (v.wide ? "2" : number(rng, 2)) + std::string(1, "JK"[pick(2)]);
    case 10:
      if (v.wide) return "\x1b[m";  // and inserts or deletes in the middle of one
      // libvterm leaves the wrong background when deleting past the end of the row.
      return "\x1b[" + number(rng, 3) + std::string(1, "@PX"[pick(3)]);
    case 11:
      return "\x1b[" + number(rng, 6) + std::string(1, "LMST"[pick(4)]);
    case 12:
      if (!v.regions) return "\x1b[r";
    {
      // Valid margins only: an empty or inverted region is read differently (see below).
      const int top = 1 + pick(kPeerRows - 1);
      const int bottom = top + 1 + pick(kPeerRows - top);
      return "\x1b[" + (pick(4) ? std::to_string(top) : "") + ";" +
             (pick(4) ? std::to_string(bottom) : "") + "r";
    }
    case 13:
      return "\x1b" + std::string(1, "DEM"[pick(3)]);
    case 14:
      return pick(2) ? "\x1b" "7" : "\x1b" "8";
    case 15: {
      static constexpr std::string_view kSgr[] = {
          "0",  "1",  "3",  "4",  "7",   "22",       "23",         "24",
          "27", "31", "39", "95", "",    "38;5;123", "38;2;1;2;3", "42",
          "49", "103", "48;5;17", "48;2;250;128;0", "1;34;45"};
      // Where this model blanks half of a double-width character, libvterm keeps the half
      // with its old background: without backgrounds the two read the same.
      const std::size_t n = v.wide ? 15 : std::size(kSgr);
      return "\x1b[" + std::string(kSgr[pick(static_cast<int>(n))]) + "m";
    }
    case 16:
      if (!v.alt_screen) return "\x1b[m";
      // Entering homes the cursor and clears with default blanks here, not in libvterm
      // (see the table below).
      return pick(2) ? "\x1b[49m\x1b[?1049h\x1b[H" : "\x1b[?1049l";
    case 17:
      return "\x1b]2;" + number(rng, 99) + "\x07";
    default:
      return std::string(kWords[pick(std::size(kWords))]);
  }
}

TEST(VtLibvterm, SameScreenOnRandomStreamsOfSharedSequences) {
  const Vocabulary vocabularies[] = {
      {false, false, false}, {true, false, false}, {false, true, false}, {true, false, true},
  };
  for (const Vocabulary& v : vocabularies) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      std::mt19937 rng(seed);
      VtScreenBuffer ours(kPeerCols, kPeerRows);
      VtermPeer peer(kPeerCols, kPeerRows);
      // libvterm restores a never-saved cursor with a black pen: save a default one first.
      std::string stream = "\x1b" "7";
      ours.feed(stream);
      peer.feed(stream);
      for (int i = 0; i < 300; ++i) {
        std::string token = random_token(rng, v);
        // What clears a pending wrap differs on purpose (see the table below): at a pending
        // wrap, either text follows, which wraps in both, or a move to the same place.
        // libvterm ignores inserting and deleting characters outside the scrolling region.
        const char last = token.back();
        if ((last == '@' || last == 'P') &&
            (ours.cursor_row() < ours.scroll_top() || ours.cursor_row() > ours.scroll_bottom()))
          continue;
        // Each screen has its own saved cursor here; libvterm has one for both.
        if (ours.alt_screen() && (token == "\x1b" "7" || token == "\x1b" "8")) continue;
        // Entering the alternate screen again clears it in libvterm, and leaving it again
        // restores the cursor; neither does anything here.
        if (token.find(ours.alt_screen() ? "1049h" : "1049l") != std::string::npos) continue;
        // At the last column a double-width character blanks the cell it leaves, where
        // libvterm keeps it (see the table below).
        if (static_cast<unsigned char>(token[0]) >= 0xE0 && !ours.wrap_pending() &&
            ours.cursor_col() == kPeerCols - 1)
          token = "w";
        if (ours.wrap_pending() && token.find_first_of("\x1b\r\n\b\t") != std::string::npos) {
          token = "\x1b[" + std::to_string(ours.cursor_row() + 1) + ";" +
                  std::to_string(ours.cursor_col() + 1) + "H" + token;
        }
        stream += token;
        ours.feed(token);
        peer.feed(token);
        const std::string diff = describe_vterm_difference(ours, peer, false, v.wide);
        if (!diff.empty()) {
          ADD_FAILURE() << "seed " << seed << " regions " << v.regions << " wide " << v.wide
                        << " alt " << v.alt_screen << ": after " << printable(token) << ": " << diff
                        << "\nstream: " << printable(stream);
          return;
        }
      }
    }
  }
}

// Where this model reads a sequence differently from libvterm on purpose. Each case names
// the first difference on a 10 x 4 screen: our cell or cursor first, then libvterm's.
TEST(VtLibvterm, DocumentedDifferences) {
  struct Case {
    std::string_view bytes;
    std::string_view difference;
  };
  const Case cases[] = {
      // A control character inside a CSI abandons it; libvterm runs the control and the CSI.
      {"\x1b[3\nA", "cell 0,0: U+41 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+20 w1"},
      // ESC after ESC is ignored; libvterm starts the sequence again.
      {"\x1b\x1b[1mA", "cell 0,0: U+5b w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+41 w1"},
      // A tab, line feed or erase clears a pending wrap: the next character is written
      // where the cursor stands, where libvterm wraps first.
      {"0123456789\tX", "cell 0,9: U+58 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+39 w1"},
      {"\n\n\n0123456789\nX", "cell 1,0: U+20 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+30 w1"},
      {"0123456789\x1b[KX", "cell 0,9: U+58 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+20 w1"},
      // Half of a double-width character is never kept alone: writing over one half blanks
      // the other, and an erase that cuts one erases it whole (libvterm keeps the halves);
      // a double-width character that does not fit the last column blanks that cell.
      {"\xe4\xb8\xad\xe6\x96\x87\x1b[1;2Hx", "cell 0,0: U+20 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+4e2d w1"},
      {"abcdefghij\x1b[1;10H\xe4\xb8\xad", "cell 0,9: U+20 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+6a w1"},
      {"\xe4\xb8\xad\xe6\x96\x87\x1b[1;2H\x1b[X", "cell 0,0: U+20 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+4e2d w1"},
      // Entering the alternate screen homes the cursor and clears with default blanks;
      // entering it again does nothing; each screen has its own saved cursor.
      {"ab\x1b[?1049h", "cursor 0,0 vs libvterm 0,2"},
      {"\x1b[44m\x1b[?1049h", "cell 0,0: U+20 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+20 w1 fg0:0,0,0 bg1:4,0,0 attrs0"},
      {"\x1b[?1049hab\x1b[?1049h", "cell 0,0: U+61 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+20 w1"},
      {"\x1b[2;3H\x1b" "7\x1b[?1049h\x1b" "8x", "cell 0,0: U+78 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+20 w1"},
      {"ab\x1b[?1047hx", "cell 0,0: U+78 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+20 w1"},
      // Cursor up and down stop at the margins of the scrolling region.
      {"\x1b[2;3r\x1b[3;1H\x1b[5Ax", "cell 0,0: U+20 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+78 w1"},
      // An empty or inverted region selects the whole screen.
      {"\x1b[2;3r\x1b[3;3r\x1b[4;1H\nx", "scrollback of 1 rows vs libvterm 0"},
      // Only line feeds at the bottom move rows into the scrollback, not scroll-up requests.
      {"a\r\nb\x1b[S", "scrollback of 0 rows vs libvterm 1"},
      // Bytes that never start a character, and a sequence past U+10FFFF, are U+FFFD each.
      {"\xc0\xaf", "cell 0,1: U+fffd w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+20 w1"},
      {"\xf4\x90\x80\x80", "cell 0,0: U+fffd w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+110000 w1"},
      // SOS, PM and APC strings are consumed like device-control strings, not drawn.
      {"\x1b_apc\x1b\\A", "cell 0,0: U+41 w1 fg0:0,0,0 bg0:0,0,0 attrs0 vs libvterm U+61 w1"},
      // A colour written with sub-parameters has its colour-space field, as the standard
      // writes it.
      {"\x1b[38:2::10:20:30mA", "cell 0,0: U+41 w1 fg2:10,20,30 bg0:0,0,0 attrs0 vs libvterm U+41 w1 fg2:255,10,20 bg0:0,0,0 attrs0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.bytes));
    EXPECT_EQ(difference_after(c.bytes, 10, 4, true), c.difference);
  }
}

}  // namespace
}  // namespace tavo::remote::pty
