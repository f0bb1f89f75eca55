#pragma once
// A desktop that changes as a user's does, painted on an X server (Xvfb) for a host that
// captures it: a screen full of text-like marks, a line typed a mark at a time and a window
// gliding across, both 30 times a second, and the whole screen scrolled by a line every 4 s
// or as often as asked (a picture that changes whole). Every picture carries the wall clock, stamped in its top
// left corner as a row of black and white blocks that survive coding and scaling, with a
// check of its own, so the side that decodes a picture can tell how old it is, and tell a
// new picture from the one before (a picture too damaged to read fails the check).

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavo::test {

class XPainter {
 public:
  /// Bits of the stamp (milliseconds of the wall clock, modulo 2^kStampBits), of its check
  /// (painted after it), and the side of one block, in pixels of the screen.
  static constexpr int kStampBits = 36;
  static constexpr int kCheckBits = 8;
  static constexpr int kBlock = 24;

  /// Paints on `display` (a `width` x `height` screen) `fps` times a second until the end,
  /// scrolling the whole screen by a line every `scroll_every`; nothing when the server
  /// cannot be reached (`painting()` says so).
  XPainter(const std::string& display, std::uint16_t width, std::uint16_t height, std::uint32_t fps,
           std::chrono::milliseconds scroll_every = std::chrono::seconds(4))
      : width_(width), height_(height), fps_(fps), scroll_every_(scroll_every) {
    int screen_no = 0;
    c_ = xcb_connect(display.c_str(), &screen_no);
    if (c_ == nullptr || xcb_connection_has_error(c_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    gc_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0, 0};
    xcb_create_gc(c_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    fill(0, 0, width_, height_, 0xF0F0F0);
    for (std::uint16_t y = kLineHeight * 2; y + kLineHeight <= height_; y += kLineHeight) text_line(y);
    sync();
    thread_ = std::thread([this] { run(); });
  }
  ~XPainter() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  bool painting() const { return thread_.joinable(); }
  /// Pictures painted so far.
  std::uint64_t painted() const { return painted_.load(); }

  static std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  /// The stamp of a decoded picture of the whole screen scaled to `width` pixels across,
  /// from its luma plane: the wall clock (modulo 2^kStampBits) when it was painted; none
  /// when its check does not match (blocks coded too coarsely to read).
  static std::optional<std::uint64_t> read_stamp(const std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                                                 std::uint32_t screen_width) {
    const double scale = static_cast<double>(width) / screen_width;
    const auto centre = static_cast<std::size_t>((kBlock / 2) * scale);
    std::uint64_t v = 0;
    for (int bit = 0; bit < kStampBits + kCheckBits; ++bit) {
      const auto x = static_cast<std::size_t>((bit * kBlock + kBlock / 2) * scale);
      if (luma[centre * stride + x] >= 128) v |= std::uint64_t{1} << bit;
    }
    const std::uint64_t stamp = v & kStampMask;
    if ((v >> kStampBits) != check_of(stamp)) return std::nullopt;
    return stamp;
  }
  /// How old a picture stamped `stamp` is now, in milliseconds.
  static double age_ms(std::uint64_t stamp) { return static_cast<double>((wall_ms() - stamp) & kStampMask); }

 private:
  static constexpr std::uint64_t kStampMask = (std::uint64_t{1} << kStampBits) - 1;
  static constexpr std::uint16_t kLineHeight = 40;

  // Eight bits that change with any bit of the stamp.
  static std::uint64_t check_of(std::uint64_t stamp) { return (stamp * 0x9E3779B97F4A7C15ULL) >> 56; }
  static constexpr std::uint16_t kMark = 14;  // a mark ("character") is kMark x 2 kMark

  void fill(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                            static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, root_, gc_, 1, &r);
  }
  void mark(std::int32_t x, std::int32_t y) {
    // Strokes of a character: a few thin bars in a dark grey of its own.
    const auto shade = static_cast<std::uint32_t>(rng_() % 96);
    for (int s = 0; s < 3; ++s) {
      const auto dx = static_cast<std::int32_t>(rng_() % (kMark - 3));
      const auto dy = static_cast<std::int32_t>(rng_() % (2 * kMark - 6));
      fill(x + dx, y + dy, 2 + rng_() % 6, 2 + rng_() % 8, shade * 0x010101);
    }
  }
  void text_line(std::uint16_t y) {
    fill(0, y, width_, kLineHeight, 0xF0F0F0);
    for (std::int32_t x = 8; x + kMark <= width_; x += kMark) mark(x, y + 6);
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void stamp() {
    const std::uint64_t now = wall_ms() & kStampMask;
    const std::uint64_t v = now | check_of(now) << kStampBits;
    for (int bit = 0; bit < kStampBits + kCheckBits; ++bit)
      fill(bit * kBlock, 0, kBlock, kBlock, ((v >> bit) & 1) != 0 ? 0xFFFFFF : 0x000000);
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::microseconds(1'000'000 / fps_);
    auto next = Clock::now();
    auto scroll_at = next + scroll_every_;
    std::int32_t cursor = 8, glide = 0;
    const std::uint16_t typed_y = height_ - kLineHeight;
    constexpr std::uint32_t kWindowW = 320, kWindowH = 200;
    while (!done_.load()) {
      // The gliding window: its old place painted over with marks, then drawn further on.
      const std::int32_t wy = kLineHeight * 3;
      fill(glide, wy, kWindowW, kWindowH, 0xF0F0F0);
      for (std::int32_t x = glide; x < glide + static_cast<std::int32_t>(kWindowW); x += kMark)
        for (std::int32_t y = wy; y < wy + static_cast<std::int32_t>(kWindowH); y += kLineHeight) mark(x, y + 6);
      glide = (glide + 12) % static_cast<std::int32_t>(width_ - kWindowW);
      fill(glide, wy, kWindowW, kWindowH, 0x3060A0);
      fill(glide + 4, wy + 24, kWindowW - 8, kWindowH - 28, 0xFFFFFF);
      for (std::int32_t y = wy + 30; y + 2 * kMark < wy + static_cast<std::int32_t>(kWindowH); y += 2 * kMark)
        mark(glide + 10 + static_cast<std::int32_t>(rng_() % (kWindowW - 30)), y);
      // The typed line.
      mark(cursor, typed_y + 6);
      cursor += kMark;
      if (cursor + kMark > width_) {
        cursor = 8;
        fill(0, typed_y, width_, kLineHeight, 0xF0F0F0);
      }
      if (Clock::now() >= scroll_at) {
        scroll_at += scroll_every_;
        xcb_copy_area(c_, root_, root_, gc_, 0, static_cast<std::int16_t>(kBlock + kLineHeight), 0, kBlock,
                      width_, static_cast<std::uint16_t>(height_ - kBlock - kLineHeight));
        text_line(static_cast<std::uint16_t>(height_ - 2 * kLineHeight));
      }
      stamp();
      sync();
      painted_.fetch_add(1);
      next += interval;
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint16_t width_, height_;
  std::uint32_t fps_;
  std::chrono::milliseconds scroll_every_;
  std::mt19937 rng_{1234};
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> painted_{0};
  std::thread thread_;
};

}  // namespace tavo::test
