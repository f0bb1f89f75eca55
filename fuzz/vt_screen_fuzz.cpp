// The terminal screen model on hostile output. For any bytes: no crash; every bound holds
// (sizes, cursor, region, scrollback, whole double-width characters); feeding in chunks
// reads exactly like feeding at once; and the ANSI snapshot, written into a fresh screen,
// redraws the same screen.
//
// Input: two bytes pick the size, one byte the chunk lengths, one byte a resize in the
// middle; the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../tests/remote/pty/vt_screen_compare.hpp"
#include "remote/pty/vt_screen.hpp"

namespace {

using tavo::remote::pty::VtScreenBuffer;

void check_bounds(const VtScreenBuffer& b) {
  if (b.cols() < VtScreenBuffer::kMinCols || b.cols() > VtScreenBuffer::kMaxCols) __builtin_trap();
  if (b.rows() < VtScreenBuffer::kMinRows || b.rows() > VtScreenBuffer::kMaxRows) __builtin_trap();
  if (b.cursor_row() >= b.rows() || b.cursor_col() >= b.cols()) __builtin_trap();
  if (b.scroll_top() >= b.scroll_bottom() || b.scroll_bottom() >= b.rows()) __builtin_trap();
  if (b.scrollback().size() > VtScreenBuffer::kScrollbackLimit) __builtin_trap();
  if (b.osc_title().size() > VtScreenBuffer::kMaxTitleChars * 4) __builtin_trap();
  if (b.osc_cwd().size() > VtScreenBuffer::kMaxCwdChars * 4) __builtin_trap();
  for (const auto* grid : {&b.primary_grid(), &b.alternate_grid()}) {
    if (grid->size() != b.rows()) __builtin_trap();
    for (const auto& row : *grid) {
      if (row.size() != b.cols()) __builtin_trap();
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i].width == 2 && (i + 1 == row.size() || row[i + 1].width != 0)) __builtin_trap();
        if (row[i].width == 0 && (i == 0 || row[i - 1].width != 2)) __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto cols = static_cast<std::uint16_t>(8 + data[0] % 90);
  const auto rows = static_cast<std::uint16_t>(3 + data[1] % 30);
  const std::size_t chunk = 1 + data[2] % 64;
  const auto new_cols = static_cast<std::uint16_t>(8 + data[3] % 90);
  const auto new_rows = static_cast<std::uint16_t>(3 + (data[3] >> 4) * 2);
  const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::size_t middle = stream.size() / 2;

  VtScreenBuffer whole(cols, rows);
  whole.feed(stream.substr(0, middle));
  whole.resize(new_cols, new_rows);
  whole.feed(stream.substr(middle));
  check_bounds(whole);

  VtScreenBuffer chunked(cols, rows);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    if (at < middle && at + chunk > middle) {
      chunked.feed(stream.substr(at, middle - at));
      chunked.resize(new_cols, new_rows);
      chunked.feed(stream.substr(middle, at + chunk - middle));
    } else {
      if (at == middle) chunked.resize(new_cols, new_rows);
      chunked.feed(stream.substr(at, chunk));
    }
  }
  if (stream.size() == middle) chunked.resize(new_cols, new_rows);
  if (!tavo::remote::pty::describe_whole_difference(whole, chunked).empty()) __builtin_trap();

  const auto snapshot = whole.serialize_ansi_snapshot();
  VtScreenBuffer redrawn(whole.cols(), whole.rows());
  redrawn.feed(snapshot);
  if (!tavo::remote::pty::describe_difference(whole, redrawn).empty()) __builtin_trap();
  (void)whole.render_plain_text(VtScreenBuffer::kScrollbackLimit);
  return 0;
}
