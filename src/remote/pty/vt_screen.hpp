#pragma once
// A headless terminal screen model. It takes the bytes a program writes to its
// pseudo-terminal, interprets a fixed set of control and escape sequences and keeps what a
// terminal would show: both screens, a bounded scrollback, the cursor, the scrolling
// region, the modes a viewer needs, the drawing style, and the announced title and working
// directory. Everything else is skipped; nothing is ever answered; every size is bounded.
// Not thread-safe: one owner uses it at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/pty/vt_cell.hpp"

namespace tavo::remote::pty {

/// What one `feed` call announced; when a chunk holds several announcements of one kind,
/// the last one wins.
struct VtFeedEvents {
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::vector<std::uint8_t>> clipboard;  // OSC 52 data as received (base64)
  bool bell = false;
};

/// A saved cursor: position and drawing style.
struct VtSavedCursor {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  VtStyle style;
  friend bool operator==(const VtSavedCursor&, const VtSavedCursor&) = default;
};

enum class VtParseState : std::uint8_t {
  Ground,
  Escape,
  EscapeSkip,  // the byte after ESC # ( ) * + is consumed
  Csi,
  Osc,
  OscEscape,
  String,        // body of a device-control, SOS, PM or APC string: consumed unread
  StringEscape,  // ESC inside such a string
};

class VtScreenBuffer {
 public:
  static constexpr std::uint16_t kMinCols = 10;
  static constexpr std::uint16_t kMaxCols = 500;
  static constexpr std::uint16_t kMinRows = 4;
  static constexpr std::uint16_t kMaxRows = 240;
  static constexpr std::size_t kScrollbackLimit = 3000;
  static constexpr std::size_t kMaxCsiParamBytes = 128;
  static constexpr std::size_t kMaxCsiParams = 24;
  static constexpr std::size_t kMaxOscBytes = 262144;
  static constexpr std::size_t kMaxTitleChars = 160;
  static constexpr std::size_t kMaxCwdChars = 512;
  static constexpr std::size_t kMaxSnapshotScrollback = 400;

  /// A blank screen; `cols` is clamped to 10..=500 and `rows` to 4..=240.
  VtScreenBuffer(std::uint16_t cols, std::uint16_t rows);

  /// Runs every byte through the parser. Sequences and characters split across calls are
  /// completed by the next call. Never fails: malformed input degrades (U+FFFD, skipped or
  /// dropped sequences, clamped positions).
  VtFeedEvents feed(std::span<const std::uint8_t> bytes);
  VtFeedEvents feed(std::string_view bytes);

  /// Follows the terminal's size (clamped as in the constructor): rows are cut or padded
  /// on the right and at the bottom, without reflow. The same size changes nothing.
  void resize(std::uint16_t cols, std::uint16_t rows);

  /// Writes one printable character at the cursor, wrapping first when a wrap is pending.
  void put_char(std::uint32_t c);
  /// Scrolls the scrolling region up `n` rows; with `to_scrollback`, rows leaving the top of
  /// the primary screen (region starting at row 0) go to the scrollback.
  void scroll_up_region(std::uint16_t n, bool to_scrollback);
  /// Scrolls the scrolling region down `n` rows.
  void scroll_down_region(std::uint16_t n);

  /// The byte stream that redraws this screen in a fresh terminal of the same size: recent
  /// scrollback (primary screen only), modes, title, rows with their styles, the drawing
  /// style, the cursor and its visibility.
  std::vector<std::uint8_t> serialize_ansi_snapshot() const;
  /// Appends `row` without its trailing default blanks, writing a style sequence only where
  /// the style differs from `tracker` (which follows what was written).
  static void emit_row_ansi(std::span<const VtCell> row, VtStyle& tracker,
                            std::vector<std::uint8_t>& out);
  /// The newest `scrollback_rows` scrollback lines (primary screen only) and the screen's
  /// lines as text, joined by "\n", trailing empty lines removed (at least one line stays).
  std::string render_plain_text(std::size_t scrollback_rows) const;
  /// The characters of `row` (right halves skipped) without trailing spaces.
  static std::string row_to_plain_line(std::span<const VtCell> row);

  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  const std::string& osc_title() const { return osc_title_; }
  const std::string& osc_cwd() const { return osc_cwd_; }
  std::uint16_t cursor_row() const { return cursor_row_; }
  std::uint16_t cursor_col() const { return cursor_col_; }
  std::uint16_t scroll_top() const { return scroll_top_; }
  std::uint16_t scroll_bottom() const { return scroll_bottom_; }
  bool alt_screen() const { return alt_screen_; }
  bool wrap_pending() const { return wrap_pending_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  bool app_cursor_keys() const { return app_cursor_keys_; }
  const VtStyle& style() const { return style_; }
  const VtSavedCursor& saved_primary() const { return saved_primary_; }
  const VtSavedCursor& saved_alternate() const { return saved_alternate_; }
  VtParseState parse_state() const { return state_; }
  const std::vector<VtRow>& primary_grid() const { return primary_; }
  const std::vector<VtRow>& alternate_grid() const { return alternate_; }
  const std::vector<VtRow>& active_grid() const { return alt_screen_ ? alternate_ : primary_; }
  const std::deque<VtRow>& scrollback() const { return scrollback_; }

 private:
  struct CsiParams;

  std::vector<VtRow>& active() { return alt_screen_ ? alternate_ : primary_; }
  VtCell erase_blank() const { return VtCell{U' ', {}, style_.bg, 0, 1}; }

  // Parser (vt_parser.cpp).
  void ground_byte(std::uint8_t b, VtFeedEvents& events);
  void escape_byte(std::uint8_t b);
  void csi_byte(std::uint8_t b);
  void osc_byte(std::uint8_t b, VtFeedEvents& events);
  void put_ascii_run(const std::uint8_t* text, std::size_t n);
  void dispatch_csi(std::uint8_t final_byte);
  void set_private_modes(const CsiParams& p, bool on);
  void select_graphic_rendition(const CsiParams& p);
  void finish_osc(VtFeedEvents& events);
  void interpret_osc(std::string_view body, VtFeedEvents& events);

  // Screen operations (vt_screen.cpp).
  void index();
  void reverse_index();
  void save_cursor();
  void restore_cursor();
  void set_alt_screen(bool on, bool with_cursor);
  void erase_in_display(std::uint16_t mode);
  void erase_in_line(std::uint16_t mode);
  void erase_cells(VtRow& row, std::size_t from, std::size_t to);
  void insert_chars(std::uint16_t n);
  void delete_chars(std::uint16_t n);
  void insert_lines(std::uint16_t n);
  void delete_lines(std::uint16_t n);
  void fill_rows(std::vector<VtRow>& grid, std::size_t from, std::size_t to);

  std::vector<VtRow> primary_;
  std::vector<VtRow> alternate_;
  std::deque<VtRow> scrollback_;
  std::string osc_title_;
  std::string osc_cwd_;
  std::array<std::uint8_t, kMaxCsiParamBytes> csi_params_{};
  std::uint8_t csi_len_ = 0;
  std::uint8_t csi_private_marker_ = 0;
  std::string osc_buffer_;
  std::array<std::uint8_t, 4> utf8_pending_{};
  std::uint8_t utf8_count_ = 0;
  std::uint8_t utf8_expected_ = 0;
  VtParseState state_ = VtParseState::Ground;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::uint16_t cursor_row_ = 0;
  std::uint16_t cursor_col_ = 0;
  std::uint16_t scroll_top_ = 0;
  std::uint16_t scroll_bottom_;
  bool alt_screen_ = false;
  bool wrap_pending_ = false;
  bool cursor_visible_ = true;
  bool bracketed_paste_ = false;
  bool app_cursor_keys_ = false;
  VtStyle style_;
  VtSavedCursor saved_primary_;
  VtSavedCursor saved_alternate_;
  VtRow blank_row_;  // a row of the last erase blank used, copied into blanked rows
};

}  // namespace tavo::remote::pty
