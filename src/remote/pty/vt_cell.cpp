#include "remote/pty/vt_cell.hpp"

namespace tavo::remote::pty {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0xFE00, 0xFE0F},
};

constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3040, 0x33BF}, {0x3400, 0x4DBF},
    {0x4E00, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF}, {0xFE10, 0xFE6F},
    {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1FAFF}, {0x20000, 0x2FFFD},
};

template <std::size_t N>
bool in(const Range (&ranges)[N], std::uint32_t c) {
  for (const Range& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace

int char_cell_width(std::uint32_t c) {
  if (c < 0x0300) return (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? 0 : 1;
  if (c < 0x1100) return c <= 0x036F ? 0 : 1;
  if (in(kZeroWidth, c)) return 0;
  return in(kDoubleWidth, c) ? 2 : 1;
}

}  // namespace tavo::remote::pty
