#pragma once
// Screens a person meets, painted a picture at a time on any surface (an X server's root
// window, an RGBA buffer): a light desktop (text, a gliding window, a typed line), typing
// in a terminal, a window dragged across a page, a page scrolled whole twice a second, a
// video playing in a third of the screen, a video on the whole screen, and noise (every
// pixel new every picture). Every picture carries a stamp in its top left corner, a row of
// black and white blocks with a check of their own that survive coding and scaling, so the
// side that decodes a picture can tell a new picture from the one before it (and a picture
// too damaged to read fails the check).
//
// Deterministic: the same screen, size and seed paint the same pictures.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace tavo::test {

/// Where a screen is painted.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual void fill(int x, int y, int w, int h, std::uint32_t rgb) = 0;
  /// Moves the w x h area at (sx, sy) to (dx, dy).
  virtual void copy(int sx, int sy, int dx, int dy, int w, int h) = 0;
  /// w x h pixels (0x00RRGGBB, rows packed) at (x, y).
  virtual void put(int x, int y, int w, int h, const std::uint32_t* px) = 0;
};

enum class Screen { light_desktop, terminal, window_drag, page_scroll, video_region, full_video, noise };

struct ScreenName {
  Screen screen;
  std::string_view name;
  bool heavy;  // much of the screen is new every picture
};
inline constexpr std::array<ScreenName, 7> kScreens{{
    {Screen::light_desktop, "light_desktop", false},
    {Screen::terminal, "terminal", false},
    {Screen::window_drag, "window_drag", false},
    {Screen::page_scroll, "page_scroll", false},
    {Screen::video_region, "video_region", true},
    {Screen::full_video, "full_video", true},
    {Screen::noise, "noise", true},
}};
inline std::string_view screen_name(Screen s) {
  for (const auto& n : kScreens)
    if (n.screen == s) return n.name;
  return "?";
}

/// The stamp: `bits` of a value (36 by default: milliseconds of a clock) and kCheckBits of
/// its check, in blocks of `block` px.
struct Stamp {
  static constexpr int kStampBits = 36;
  static constexpr int kCheckBits = 8;

  static std::uint64_t mask(int bits) { return (std::uint64_t{1} << bits) - 1; }
  static std::uint64_t check_of(std::uint64_t v) { return (v * 0x9E3779B97F4A7C15ULL) >> 56; }
  static int width(int block, int bits = kStampBits) { return (bits + kCheckBits) * block; }

  static void paint(Surface& s, std::uint64_t value, int block, int bits = kStampBits) {
    const std::uint64_t v = (value & mask(bits)) | check_of(value & mask(bits)) << bits;
    for (int bit = 0; bit < bits + kCheckBits; ++bit)
      s.fill(bit * block, 0, block, block, ((v >> bit) & 1) != 0 ? 0xFFFFFF : 0x000000);
  }
  /// The stamp of a decoded picture of the whole screen (`screen_width` across) scaled to
  /// `width` pixels, from its luma plane; none when the check does not match.
  static std::optional<std::uint64_t> read(const std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                                           std::uint32_t screen_width, int block, int bits = kStampBits) {
    const double scale = static_cast<double>(width) / screen_width;
    const auto centre = static_cast<std::size_t>((block / 2) * scale);
    std::uint64_t v = 0;
    for (int bit = 0; bit < bits + kCheckBits; ++bit) {
      const auto x = static_cast<std::size_t>((bit * block + block / 2) * scale);
      if (luma[centre * stride + x] >= 128) v |= std::uint64_t{1} << bit;
    }
    const std::uint64_t stamp = v & mask(bits);
    if ((v >> bits) != check_of(stamp)) return std::nullopt;
    return stamp;
  }
};

/// Paints one screen of `w` x `h`, a picture at a time; the stamp is the caller's. The
/// painting is in screens.cpp, optimised in every build: a test on sanitizers left it a
/// large part of its time.
class ScreenPainter {
 public:
  /// `block`: the stamp's block; the stamp's row (to the next row of macroblocks) is left to
  /// it. `scroll_every`: pictures between whole-screen scrolls of the
  /// light desktop (0: the default, 4 s at 30 a second).
  ScreenPainter(Screen screen, int w, int h, int block, int scroll_every = 0, std::uint32_t seed = 1234)
      : screen_(screen), w_(w), h_(h), top_((block + 15) / 16 * 16), rng_(seed),
        line_(std::max(8, h / 27)), mark_(std::max(3, line_ * 7 / 20)),
        scroll_every_(scroll_every > 0 ? scroll_every : 120) {}

  /// The first picture, whole.
  void first(Surface& s);
  /// Picture `n` (1, 2, ...): what changed since picture n - 1.
  void next(Surface& s, std::uint64_t n);

 private:
  // The video region: a third of the screen, in its middle.
  int vw() const { return (w_ * 577 / 1000) & ~1; }
  int vh() const { return (h_ * 577 / 1000) & ~1; }
  int vx() const { return (w_ - vw()) / 2; }
  int vy() const { return (h_ - vh()) / 2; }

  std::uint32_t next_rand() { return static_cast<std::uint32_t>(rng_()); }

  void mark(Surface& s, int x, int y, std::uint32_t ink_base = 0);
  void text_line(Surface& s, int y);
  void scroll(Surface& s, int by);
  void desktop(Surface& s, std::uint64_t n);
  void terminal(Surface& s);
  void drag(Surface& s);
  void video(Surface& s, int x0, int y0, int w, int h, std::uint64_t n);
  void noise(Surface& s);

  Screen screen_;
  int w_, h_, top_;
  std::mt19937 rng_;
  int line_, mark_, scroll_every_;
  int cursor_ = 8, glide_ = 0, term_y_ = 0;
  int drag_x_ = 0, drag_y_ = 0;
  double drag_t_ = 0;
  std::uint64_t noise_ = 0x9E3779B97F4A7C15ULL;
  std::vector<std::uint32_t> row_;
  static constexpr int kPan = 96;
  std::vector<std::uint32_t> scene_;  // the video's scene, larger than its region by the pan
};

/// The luma (BT.709, limited range, as the encoder converts) of an RGBA pixel.
inline double luma_of_rgba(const std::uint8_t* p) { return 16 + 0.1826 * p[0] + 0.6142 * p[1] + 0.0620 * p[2]; }

/// The PSNR (dB) of a decoded luma plane (`w` x `h`, rows `stride` apart) against the RGBA
/// picture it shows (the same size, rows packed), over every `step`-th pixel of every
/// `step`-th row.
double luma_psnr(const std::uint8_t* luma, std::size_t stride, const std::vector<std::uint8_t>& rgba, int w, int h,
                 int step);

/// A surface of RGBA pixels (rows packed), as a capture hands them over.
class RgbaSurface final : public Surface {
 public:
  RgbaSurface(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h * 4, 0xFF) {}
  void fill(int x, int y, int w, int h, std::uint32_t c) override;
  void copy(int sx, int sy, int dx, int dy, int w, int h) override;
  void put(int x, int y, int w, int h, const std::uint32_t* px) override;
  const std::vector<std::uint8_t>& rgba() const { return px_; }

 private:
  std::size_t index(int x, int y) const { return (static_cast<std::size_t>(y) * w_ + x) * 4; }
  int w_, h_;
  std::vector<std::uint8_t> px_;
};

}  // namespace tavo::test
