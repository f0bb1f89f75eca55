#include "remote/pty/vt_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "remote/pty/vt_screen.hpp"
#include "remote/pty/vt_screen_compare.hpp"

namespace tavo::remote::pty {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string snapshot(const VtScreenBuffer& b) { return text(b.serialize_ansi_snapshot()); }

std::string row_prefix(unsigned t) { return "\x1b[" + std::to_string(t) + ";1H\x1b[0m\x1b[2K"; }

TEST(VtSnapshot, FreshScreen) {
  std::string want = "\x1b[0m\x1b[?25l\x1b[?1049l\x1b[?2004l\x1b[?1l";
  for (unsigned t = 1; t <= 24; ++t) want += row_prefix(t);
  want += "\x1b[0m\x1b[0m\x1b[1;1H\x1b[?25h";
  EXPECT_EQ(snapshot(VtScreenBuffer(80, 24)), want);
}

TEST(VtSnapshot, ModesTitleStyleAndCursor) {
  VtScreenBuffer b(10, 4);
  b.feed("\x1b[?1h\x1b[?2004h\x1b[?25l\x1b]2;t\xc3\xa9\x07\x1b[2;3H\x1b[1;31m");
  std::string want = "\x1b[0m\x1b[?25l\x1b[?1049l\x1b[?2004h\x1b[?1h\x1b]0;t\xc3\xa9\x07";
  for (unsigned t = 1; t <= 4; ++t) want += row_prefix(t);
  want += "\x1b[0m\x1b[0;1;31m\x1b[2;3H";  // the cursor stays hidden
  EXPECT_EQ(snapshot(b), want);
}

TEST(VtSnapshot, RowsWriteStylesOnlyWhereTheyChange) {
  struct Case {
    std::string_view bytes;
    std::string_view row;  // what follows the first row's prefix
  };
  const Case cases[] = {
      {"\x1b[31mA\x1b[mB", "\x1b[0;31mA\x1b[0mB"},
      {"\x1b[1;91;48;2;1;2;3mX", "\x1b[0;1;91;48;2;1;2;3mX"},
      {"\x1b[31mAB\x1b[32mC", "\x1b[0;31mAB\x1b[0;32mC"},
      {"a b   ", "a b"},                                      // trailing default blanks go
      {"ab\x1b[44m  ", "ab\x1b[0;44m  "},                     // coloured ones stay
      {"\x1b[4m  ", "\x1b[0;4m  "},
      {"\xe4\xb8\xad" "x", "\xe4\xb8\xadx"},                  // a double-width character once
      {"\x1b[38;5;200;48;5;16m#", "\x1b[0;38;5;200;48;5;16m#"},
      {"\x1b[2;3;4;7;30;47m#", "\x1b[0;2;3;4;7;30;47m#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(10, 4);
    b.feed(c.bytes);
    b.feed("\x1b[m");
    const std::string s = snapshot(b);
    const std::string first = row_prefix(1);
    const std::size_t at = s.find(first) + first.size();
    EXPECT_EQ(s.substr(at, s.find(row_prefix(2)) - at), c.row);
  }
}

TEST(VtSnapshot, StyleSequences) {
  struct Case {
    VtStyle style;
    std::string_view sgr;
  };
  const Case cases[] = {
      {{}, "\x1b[0m"},
      {{{}, {}, kVtBold | kVtDim | kVtItalic | kVtUnderline | kVtInverse}, "\x1b[0;1;2;3;4;7m"},
      {{VtColor::palette(7), VtColor::palette(0), 0}, "\x1b[0;37;40m"},
      {{VtColor::palette(8), VtColor::palette(15), 0}, "\x1b[0;90;107m"},
      {{VtColor::palette(16), VtColor::palette(255), 0}, "\x1b[0;38;5;16;48;5;255m"},
      {{VtColor::direct(0, 0, 0), VtColor::direct(255, 128, 7), 0}, "\x1b[0;38;2;0;0;0;48;2;255;128;7m"},
      {{{}, VtColor::palette(1), kVtInverse}, "\x1b[0;7;41m"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    emit_style_diff(c.style, out);
    EXPECT_EQ(text(out), c.sgr);
    // Read back, the sequence gives the same style.
    VtScreenBuffer b(10, 4);
    b.feed("\x1b[1;2;3;4;7;31;42m");
    b.feed(out);
    EXPECT_EQ(b.style(), c.style) << text(out);
  }
}

TEST(VtSnapshot, ScrollbackIsSentOnlyFromThePrimaryScreenAndOnlyTheNewest400Rows) {
  VtScreenBuffer b(10, 4);
  for (int i = 0; i < 1003; ++i) b.feed(std::to_string(i) + "\r\n");
  ASSERT_EQ(b.scrollback().size(), 1000u);
  std::string s = snapshot(b);
  const std::string head = "\x1b[0m\x1b[?25l\x1b[2J\x1b[H";
  ASSERT_EQ(s.substr(0, head.size()), head);
  std::string rows;
  for (int i = 600; i < 1000; ++i) rows += std::to_string(i) + "\r\n";
  EXPECT_EQ(s.substr(head.size(), rows.size() + 7), rows + "\x1b[0m\n\n\n");
  EXPECT_EQ(s.substr(head.size() + rows.size() + 7, 8), "\x1b[?1049l");

  b.feed("\x1b[?1049h");
  s = snapshot(b);
  EXPECT_EQ(s.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(s.find("999"), std::string::npos);
  EXPECT_NE(s.find("\x1b[?1049h"), std::string::npos);
}

TEST(VtPlainText, RendersScrollbackAndScreenWithoutStyles) {
  struct Case {
    std::string_view bytes;
    std::size_t scrollback;
    std::string_view text;
  };
  const Case cases[] = {
      {"hello", 0, "hello"},
      {"", 0, ""},
      {"\x1b[31ma b   \x1b[44m   ", 0, "a b"},
      {"\r\n\r\nx", 0, "\n\nx"},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", 5, "1\n2\n3\n4\n5\n6\n7"},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", 2, "2\n3\n4\n5\n6\n7"},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", 0, "4\n5\n6\n7"},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\x1b[?1049hA", 5, "A"},
      {"\xe4\xb8\xad\xe6\x96\x87!\xc3\xa9", 0, "\xe4\xb8\xad\xe6\x96\x87!\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    VtScreenBuffer b(10, 4);
    b.feed(c.bytes);
    EXPECT_EQ(b.render_plain_text(c.scrollback), c.text);
  }
}

// Written into a fresh screen of the same size, a snapshot redraws the same screen.
TEST(VtSnapshot, RedrawsTheSameScreen) {
  const std::string_view streams[] = {
      "plain\r\n\x1b[1;31mred bold\x1b[m and \x1b[48;2;1;2;3mdirect\x1b[m\r\n",
      "\x1b]2;title\x07\x1b[?2004h\x1b[?1h\x1b[5;5H\x1b[7mX\x1b[?25l",
      "\xe4\xb8\xad\xe6\x96\x87 wide \xf0\x9f\x98\x80\r\n\x1b[44m\x1b[2K\x1b[m",
      "\x1b[?1049h\x1b[2;2Halt screen\x1b[38;5;123m",
      "0123456789012345678901234567890123456789\x1b[33m012345678901234567890123456789",
  };
  for (std::string_view stream : streams) {
    SCOPED_TRACE(testing::PrintToString(stream));
    VtScreenBuffer a(30, 6);
    for (int i = 0; i < 20; ++i) a.feed("history " + std::to_string(i) + "\r\n");
    a.feed(stream);
    VtScreenBuffer b(30, 6);
    b.feed(a.serialize_ansi_snapshot());
    EXPECT_EQ(describe_difference(a, b), "");
    EXPECT_EQ(b.render_plain_text(400), a.render_plain_text(400));
  }
}

}  // namespace
}  // namespace tavo::remote::pty
