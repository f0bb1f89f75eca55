/*
 * Paints each screen as a running picture: first() lays down the whole start, and every later
 * next() draws only changes over what the surface already shows, so both need the same surface and
 * picture numbers in order. Typing positions, window places and random generators move on with
 * each call, while scroll times and video pictures are worked out from the picture number.
 * Scrolls, noise and video stay below top_, leaving the rows above to the caller's stamp.
 * luma_psnr scores a decoded picture against RGBA pixels such as RgbaSurface holds.
 */
#include "support/screens.hpp"

#include <cmath>
#include <cstring>

namespace tavo::test {
namespace {

// Depends on v alone, so the video's grain is the same whenever its scene is built and takes
// nothing from the painter's random generator.
std::uint32_t hash(std::uint32_t v) {
  v ^= v >> 16, v *= 0x7feb352dU, v ^= v >> 15, v *= 0x846ca68bU, v ^= v >> 16;
  return v;
}
// Clamping comes before the packing, as a channel above 255 would spill into its neighbour.
std::uint32_t rgb(double r, double g, double b) {
  const auto c = [](double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)); };
  return c(r) << 16 | c(g) << 8 | c(b);
}

}  // namespace

void ScreenPainter::first(Surface& s) {
  switch (screen_) {
    case Screen::terminal: s.fill(0, 0, w_, h_, 0x101010); break;
    case Screen::noise: noise(s); break;
    case Screen::full_video: video(s, 0, 0, w_, h_, 0); break;
    default:
      s.fill(0, 0, w_, h_, 0xF0F0F0);
      for (int y = top_ + line_; y + line_ <= h_; y += line_) text_line(s, y);
      if (screen_ == Screen::video_region) video(s, vx(), vy(), vw(), vh(), 0);
  }
}

void ScreenPainter::next(Surface& s, std::uint64_t n) {
  switch (screen_) {
    case Screen::light_desktop: desktop(s, n); break;
    case Screen::terminal: terminal(s); break;
    case Screen::window_drag: drag(s); break;
    case Screen::page_scroll:
      if (n % 15 == 0) scroll(s, h_ / 3);
      break;
    case Screen::video_region: video(s, vx(), vy(), vw(), vh(), n); break;
    case Screen::full_video: video(s, 0, top_, w_, h_ - top_, n); break;
    case Screen::noise: noise(s); break;
  }
}

void ScreenPainter::mark(Surface& s, int x, int y, std::uint32_t ink_base) {
  // Strokes of a character: a few thin bars in a shade of its own.
  const auto shade = next_rand() % 96;
  for (int k = 0; k < 3; ++k) {
    // The floors of 1 here and below keep the modulus from being zero when mark_ is at its
    // smallest, 3.
    const int dx = static_cast<int>(next_rand() % std::max(1, mark_ - 3));
    const int dy = static_cast<int>(next_rand() % std::max(1, 2 * mark_ - 6));
    // shade is at most 95 (0x5F), so the terminal's base 0xA0A0A0 reaches 0xFFFFFF at most; a
    // lighter base would carry from one channel into the next.
    s.fill(x + dx, y + dy, 2 + static_cast<int>(next_rand() % std::max(1, mark_ / 2)),
           2 + static_cast<int>(next_rand() % std::max(1, mark_ / 2 + 1)), ink_base + shade * 0x010101);
  }
}

void ScreenPainter::text_line(Surface& s, int y) {
  s.fill(0, y, w_, line_, 0xF0F0F0);
  for (int x = 8; x + mark_ <= w_; x += mark_) mark(s, x, y + line_ / 7);
}

void ScreenPainter::scroll(Surface& s, int by) {
  s.copy(0, top_ + by, 0, top_, w_, h_ - top_ - by);
  // The last line is pulled up to end on the bottom edge. At 720 rows a scroll by 240 with 26-row
  // lines paints at 480, 506 and so on to 688, then at 694 instead of 714.
  for (int y = h_ - by; y < h_; y += line_) text_line(s, std::min(y, h_ - line_));
}

void ScreenPainter::desktop(Surface& s, std::uint64_t n) {
  // The gliding window: its old place painted over with marks, then drawn further on.
  const int ww = w_ / 6, wh = h_ * 10 / 54, wy = top_ + line_ * 2;
  s.fill(glide_, wy, ww, wh, 0xF0F0F0);
  for (int x = glide_; x < glide_ + ww; x += mark_)
    for (int y = wy; y < wy + wh; y += line_) mark(s, x, y + line_ / 7);
  // At 1920 across, the window is 320 wide and moves 12 px a picture, modulo 1600: from 1596 it
  // goes to 8, and its right edge never leaves the screen.
  glide_ = (glide_ + std::max(2, w_ / 160)) % std::max(1, w_ - ww);
  s.fill(glide_, wy, ww, wh, 0x3060A0);
  s.fill(glide_ + 4, wy + line_ / 2, ww - 8, wh - line_ / 2 - 4, 0xFFFFFF);
  for (int y = wy + line_; y + 2 * mark_ < wy + wh; y += 2 * mark_)
    mark(s, glide_ + 10 + static_cast<int>(next_rand() % std::max(1, ww - 30)), y);
  // The typed line.
  const int typed_y = h_ - line_;
  mark(s, cursor_, typed_y + line_ / 7);
  cursor_ += mark_;
  if (cursor_ + mark_ > w_) {
    cursor_ = 8;
    s.fill(0, typed_y, w_, line_, 0xF0F0F0);
  }
  // The constructor turns a scroll_every_ of 0 or less into 120, so this never divides by zero.
  if (n % static_cast<std::uint64_t>(scroll_every_) == 0) scroll(s, line_);
}

void ScreenPainter::terminal(Surface& s) {
  // A line typed a character a picture in light ink on dark; a full screen scrolls a line.
  mark(s, cursor_, term_y_ + line_ / 7, 0xA0A0A0);
  cursor_ += mark_;
  if (cursor_ + mark_ > w_) {
    cursor_ = 8;
    term_y_ += line_;
    // With 1080 rows and 40-row lines, stepping from 1040 to 1080 moves the picture up and puts
    // term_y_ back at 1040. The fill then runs down to h_, which also clears the rows left over
    // when h_ is no multiple of line_.
    if (term_y_ + line_ > h_) {
      s.copy(0, top_ + line_, 0, top_, w_, h_ - top_ - line_);
      term_y_ -= line_;
      s.fill(0, term_y_, w_, h_ - term_y_, 0x101010);
    }
  }
}

void ScreenPainter::drag(Surface& s) {
  // A window of a sixteenth of the screen dragged across a page: where it was, the page.
  const int ww = w_ / 4, wh = h_ / 4;
  const int span_x = std::max(1, w_ - ww), span_y = std::max(1, h_ - top_ - wh);
  const int x0 = drag_x_, y0 = drag_y_;
  drag_t_ += 1;
  drag_x_ = static_cast<int>((std::sin(drag_t_ * 0.05) * 0.5 + 0.5) * span_x);
  drag_y_ = top_ + static_cast<int>((std::cos(drag_t_ * 0.037) * 0.5 + 0.5) * span_y);
  // The old place is wiped before the new window is drawn, because the two usually overlap and a
  // later wipe would cut into the window.
  s.fill(x0, y0, ww, wh, 0xF0F0F0);
  for (int y = y0; y < y0 + wh; y += line_)
    for (int x = x0; x < x0 + ww; x += mark_) mark(s, x, y + line_ / 7);
  s.fill(drag_x_, drag_y_, ww, wh, 0x305080);
  s.fill(drag_x_ + 3, drag_y_ + line_ / 2, ww - 6, wh - line_ / 2 - 3, 0xFAFAFA);
  for (int y = drag_y_ + line_; y + line_ < drag_y_ + wh; y += line_) s.fill(drag_x_ + 10, y, ww - 20, 3, 0x404040);
}

void ScreenPainter::video(Surface& s, int x0, int y0, int w, int h, std::uint64_t n) {
  // A camera's pan over a scene of soft shapes and fine detail, its light changing, with a
  // bright shape moving across: every pixel new every picture, as a film's are.
  const int y_start = std::max(y0, top_);
  if (w <= 0 || h <= 0 || y_start >= y0 + h) return;
  const int tw = w + kPan, th = h + kPan;
  // The sines are worked out once per region size; later pictures only read the scene at another
  // offset.
  if (scene_.size() != static_cast<std::size_t>(tw) * th) {
    scene_.resize(static_cast<std::size_t>(tw) * th);
    for (int y = 0; y < th; ++y)
      for (int x = 0; x < tw; ++x) {
        const double a = std::sin(x * 0.031 + std::sin(y * 0.011) * 2.0) * 0.5 + 0.5;
        const double b = std::sin(y * 0.027 - x * 0.009) * 0.5 + 0.5;
        const auto grain = static_cast<double>(hash(static_cast<std::uint32_t>(x) * 7919u + static_cast<std::uint32_t>(y) * 104729u) % 40);
        // The sums stay within 239, 209 and 209, so rgb() never clips the grain away.
        scene_[static_cast<std::size_t>(y) * tw + x] = rgb(50 + 150 * a + grain, 40 + 130 * b + grain, 60 + 110 * a * b + grain);
      }
  }
  row_.resize(static_cast<std::size_t>(w));
  const double t = static_cast<double>(n);
  // The pan goes back and forth over the scene.
  const auto swing = [&](double speed) {
    // Gives 0 to 95 and back, so a row of w pixels always fits in the scene's w + kPan. At speed
    // 3, pictures 31, 32 and 33 give 93, 95 and 92.
    const int v = static_cast<int>(t * speed) % (2 * kPan);
    return v < kPan ? v : 2 * kPan - 1 - v;
  };
  const int ox = swing(3.0), oy = swing(1.0);
  // A factor in 256ths, from 144 to 256, so a scaled channel never exceeds 255.
  const auto light = static_cast<std::uint32_t>(200 + 56 * std::sin(t * 0.07));
  // The centre strays at most h / 4 from the middle and the radius is h / 8, so the disc is cut
  // only at the left and right edges.
  const double bx = std::fmod(t * 5.0, static_cast<double>(w)), by = h / 2.0 + h / 4.0 * std::sin(t * 0.05);
  const double radius = h / 8.0;
  for (int y = y_start; y < y0 + h; ++y) {
    const std::uint32_t* src = &scene_[static_cast<std::size_t>(y - y0 + oy) * tw + ox];
    const double dy = (y - y0) - by;
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = src[x];
      const std::uint32_t r = ((c >> 16) & 0xFF) * light >> 8, g = ((c >> 8) & 0xFF) * light >> 8,
                          b = (c & 0xFF) * light >> 8;
      row_[static_cast<std::size_t>(x)] = r << 16 | g << 8 | b;
    }
    if (std::abs(dy) < radius) {
      // Half the disc's width on this row: with radius 135 and dy 81 it is 108.
      const double half = std::sqrt(radius * radius - dy * dy);
      for (int x = std::max(0, static_cast<int>(bx - half)); x < std::min(w, static_cast<int>(bx + half)); ++x)
        row_[static_cast<std::size_t>(x)] = 0xFAE65A;
    }
    s.put(x0, y, w, 1, row_.data());
  }
}

void ScreenPainter::noise(Surface& s) {
  row_.resize(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_ - top_));
  for (auto& p : row_) {
    // This step never turns a nonzero state into zero, and the state carries over between
    // pictures.
    noise_ ^= noise_ << 13, noise_ ^= noise_ >> 7, noise_ ^= noise_ << 17;
    p = static_cast<std::uint32_t>(noise_) & 0xFFFFFF;
  }
  s.put(0, top_, w_, h_ - top_, row_.data());
}

double luma_psnr(const std::uint8_t* luma, std::size_t stride, const std::vector<std::uint8_t>& rgba, int w, int h,
                 int step) {
  double se = 0;
  std::size_t n = 0;
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step, ++n) {
      const double d = luma[static_cast<std::size_t>(y) * stride + x] -
                       luma_of_rgba(&rgba[(static_cast<std::size_t>(y) * w + x) * 4]);
      se += d * d;
    }
  // The floor avoids dividing by zero on a perfect match and caps the result near 78.1 dB. An
  // error of 5 everywhere gives 25, about 34.2 dB.
  const double mse = std::max(se / static_cast<double>(std::max<std::size_t>(n, 1)), 1e-3);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

void RgbaSurface::fill(int x, int y, int w, int h, std::uint32_t c) {
  // The far edges are taken before x and y are clamped: x = -5 with w = 20 must end at 15, not 20.
  const int x1 = std::min(x + w, w_), y1 = std::min(y + h, h_);
  x = std::max(x, 0), y = std::max(y, 0);
  for (int r = y; r < y1; ++r)
    for (int k = x; k < x1; ++k) {
      std::uint8_t* p = &px_[index(k, r)];
      p[0] = static_cast<std::uint8_t>(c >> 16), p[1] = static_cast<std::uint8_t>(c >> 8), p[2] = static_cast<std::uint8_t>(c);
    }
}

void RgbaSurface::copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (w <= 0 || h <= 0) return;
  const auto row = [&](int r) {
    std::memmove(&px_[index(dx, dy + r)], &px_[index(sx, sy + r)], static_cast<std::size_t>(w) * 4);
  };
  // Rows go in the order that reads each one before it is overwritten; memmove covers overlap
  // within a row. Nothing is clipped here, so both areas must lie inside the buffer.
  if (dy <= sy)
    for (int r = 0; r < h; ++r) row(r);
  else
    for (int r = h - 1; r >= 0; --r) row(r);
}

void RgbaSurface::put(int x, int y, int w, int h, const std::uint32_t* px) {
  const int x0 = std::max(x, 0), x1 = std::min(x + w, w_);
  for (int r = std::max(y, 0); r < std::min(y + h, h_); ++r) {
    // Rows of px stay w apart even when clipped; with x = -3 the first three pixels of each are
    // skipped.
    const std::uint32_t* from = px + static_cast<std::ptrdiff_t>(r - y) * w + (x0 - x);
    std::uint8_t* to = px_.data() + index(x0, r);
    for (int k = x0; k < x1; ++k, to += 4) {
      const std::uint32_t c = *from++;
      to[0] = static_cast<std::uint8_t>(c >> 16), to[1] = static_cast<std::uint8_t>(c >> 8),
      to[2] = static_cast<std::uint8_t>(c);
    }
  }
}

}  // namespace tavo::test
