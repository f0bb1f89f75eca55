#pragma once
// A screen that changes as a user's does (one of the screens of support/screens.hpp: by
// default a light desktop of text-like marks, a line typed a mark at a time and a window
// gliding across, the whole screen scrolled by a line every 4 s or as often as asked),
// painted 30 times a second on an X server (Xvfb) for a host that captures it. Every
// picture carries the wall clock, stamped in its top left corner as a row of black and
// white blocks that survive coding and scaling, with a check of its own, so the side that
// decodes a picture can tell how old it is, and tell a new picture from the one before (a
// picture too damaged to read fails the check).

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/screens.hpp"

namespace tavo::test {

class XPainter {
 public:
  /// Bits of the stamp (milliseconds of the wall clock, modulo 2^kStampBits), of its check
  /// (painted after it), and the side of one block, in pixels of the screen.
  static constexpr int kStampBits = Stamp::kStampBits;
  static constexpr int kCheckBits = Stamp::kCheckBits;
  static constexpr int kBlock = 24;

  /// Paints `screen` on `display` (a `width` x `height` screen) `fps` times a second until
  /// the end, the light desktop scrolling whole by a line every `scroll_every`; nothing when
  /// the server cannot be reached (`painting()` says so).
  XPainter(const std::string& display, std::uint16_t width, std::uint16_t height, std::uint32_t fps,
           std::chrono::milliseconds scroll_every = std::chrono::seconds(4), Screen screen = Screen::light_desktop)
      : fps_(fps), screen_w_(width), screen_h_(height), grid_w_(width / kGrid), grid_h_(height / kGrid),
        painter_(screen, width, height, kBlock,
                 static_cast<int>(std::max<std::int64_t>(1, scroll_every.count() * fps / 1000))),
        mirror_(width, height) {
    int screen_no = 0;
    c_ = xcb_connect(display.c_str(), &screen_no);
    if (c_ == nullptr || xcb_connection_has_error(c_) != 0) return;
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = root->root;
    depth_ = root->root_depth;
    gc_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0, 0};
    xcb_create_gc(c_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    // A request carries at most this many bytes of pixels (the core protocol's limit is
    // 256 KiB, less what else the request holds).
    put_rows_bytes_ = std::min<std::size_t>(xcb_get_maximum_request_length(c_) * 4u, 1u << 20) - 64;
    painter_.first(surface_);
    keep(0);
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
    return Stamp::read(luma, stride, width, screen_width, kBlock);
  }
  /// How old a picture stamped `stamp` is now, in milliseconds.
  static double age_ms(std::uint64_t stamp) {
    return static_cast<double>((wall_ms() - stamp) & Stamp::mask(kStampBits));
  }

  /// The PSNR (dB) of a decoded picture's luma plane (`width` x `height`, scaled from the
  /// screen's) against the picture the painter stamped `stamp`, over a grid of every
  /// kGrid-th pixel of every kGrid-th row; none when that picture is no longer kept.
  std::optional<double> psnr(std::uint64_t stamp, const std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                             std::uint32_t height) const {
    std::lock_guard l(kept_mu_);
    const auto it = kept_.find(stamp);
    if (it == kept_.end() || width == 0 || height == 0) return std::nullopt;
    double se = 0;
    std::size_t n = 0;
    for (int y = 0; y < grid_h_; ++y)
      for (int x = 0; x < grid_w_; ++x, ++n) {
        const auto dx = static_cast<std::size_t>(static_cast<double>(x * kGrid) * width / screen_w_);
        const auto dy = static_cast<std::size_t>(static_cast<double>(y * kGrid) * height / screen_h_);
        const double d = static_cast<double>(luma[dy * stride + dx]) - it->second[n];
        se += d * d;
      }
    return 10 * std::log10(255.0 * 255.0 / std::max(se / static_cast<double>(std::max<std::size_t>(n, 1)), 1e-3));
  }

 private:
  static constexpr int kGrid = 4;
  static constexpr std::size_t kKept = 96;  // pictures kept for psnr(), about 3 s

  // The X server's root window as a surface, painted the same way in memory for psnr().
  class XSurface final : public Surface {
   public:
    explicit XSurface(XPainter& p) : p_(p) {}
    void fill(int x, int y, int w, int h, std::uint32_t rgb) override {
      p_.mirror_.fill(x, y, w, h, rgb);
      xcb_change_gc(p_.c_, p_.gc_, XCB_GC_FOREGROUND, &rgb);
      const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                              static_cast<std::uint16_t>(std::max(w, 0)), static_cast<std::uint16_t>(std::max(h, 0))};
      xcb_poly_fill_rectangle(p_.c_, p_.root_, p_.gc_, 1, &r);
    }
    void copy(int sx, int sy, int dx, int dy, int w, int h) override {
      p_.mirror_.copy(sx, sy, dx, dy, w, h);
      xcb_copy_area(p_.c_, p_.root_, p_.root_, p_.gc_, static_cast<std::int16_t>(sx), static_cast<std::int16_t>(sy),
                    static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h));
    }
    void put(int x, int y, int w, int h, const std::uint32_t* px) override {
      p_.mirror_.put(x, y, w, h, px);
      // 0x00RRGGBB in a 32-bit word of the machine's order is what a 24-bit visual of a
      // little-endian server takes; a few rows a request.
      const int rows = std::max(1, static_cast<int>(p_.put_rows_bytes_ / (static_cast<std::size_t>(w) * 4)));
      for (int r = 0; r < h; r += rows) {
        const int n = std::min(rows, h - r);
        xcb_put_image(p_.c_, XCB_IMAGE_FORMAT_Z_PIXMAP, p_.root_, p_.gc_, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(n), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + r), 0,
                      p_.depth_, static_cast<std::uint32_t>(w) * n * 4,
                      reinterpret_cast<const std::uint8_t*>(px + static_cast<std::ptrdiff_t>(r) * w));
      }
    }

   private:
    XPainter& p_;
  };

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void run() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::microseconds(1'000'000 / fps_);
    auto next = Clock::now();
    for (std::uint64_t n = 1; !done_.load(); ++n) {
      painter_.next(surface_, n);
      const std::uint64_t stamp = wall_ms() & Stamp::mask(kStampBits);
      Stamp::paint(surface_, stamp, kBlock);
      keep(stamp);
      sync();
      painted_.fetch_add(1);
      next += interval;
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  // The luma of the picture just painted, on the grid, kept under its stamp.
  void keep(std::uint64_t stamp) {
    std::vector<double> luma(static_cast<std::size_t>(grid_w_) * grid_h_);
    const auto& px = mirror_.rgba();
    for (int y = 0; y < grid_h_; ++y)
      for (int x = 0; x < grid_w_; ++x) {
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y * kGrid) * screen_w_ + x * kGrid) * 4];
        luma[static_cast<std::size_t>(y) * grid_w_ + x] = luma_of_rgba(p);
      }
    std::lock_guard l(kept_mu_);
    kept_[stamp] = std::move(luma);
    while (kept_.size() > kKept) kept_.erase(kept_.begin());
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint8_t depth_ = 24;
  std::size_t put_rows_bytes_ = 1 << 18;
  std::uint32_t fps_;
  int screen_w_, screen_h_, grid_w_, grid_h_;
  ScreenPainter painter_;
  RgbaSurface mirror_;
  XSurface surface_{*this};
  mutable std::mutex kept_mu_;
  std::map<std::uint64_t, std::vector<double>> kept_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> painted_{0};
  std::thread thread_;
};

}  // namespace tavo::test
