#pragma once
// A virtual X server for the screen-capture tests: Xvfb on the first free display number
// (it picks the number itself and tells it through -displayfd), and a known test pattern
// painted on its root window (four quadrants, red, green, blue and white), or any picture
// of the screen's size.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tavo::test {

struct PatternColour {
  std::uint8_t r, g, b;
};
/// Quadrants in reading order: top-left, top-right, bottom-left, bottom-right.
inline constexpr PatternColour kPattern[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

class Xvfb {
 public:
  /// What the server does when its last client leaves: stays as it is (the tests' usual
  /// server), or resets, as an X server does by default (refusing connections meanwhile).
  enum class LastClient { kept, resets };

  /// Starts a server of `width` x `height` at `depth` bits. A missing Xvfb fails under CI
  /// and skips elsewhere (scripts/setup installs it).
  static std::unique_ptr<Xvfb> start(std::uint16_t width, std::uint16_t height, unsigned depth = 24,
                                     LastClient last = LastClient::kept) {
    auto x = std::unique_ptr<Xvfb>(new Xvfb);
    x->width_ = width, x->height_ = height;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen};
    if (last == LastClient::kept) argv.emplace_back("-noreset");
    x->child_ = std::make_unique<ChildProcess>(std::move(argv));
    auto line = x->child_->started() ? x->child_->read_line(std::chrono::seconds(20)) : std::nullopt;
    if (!line || line->empty()) return nullptr;
    x->display_ = ":" + *line;
    return x;
  }

  /// The server ends with a terminate signal, so that it removes its lock and socket files.
  ~Xvfb() {
    if (child_ && child_->started()) {
      child_->signal(SIGTERM);
      (void)child_->wait(std::chrono::seconds(5));
    }
  }

  const std::string& display() const { return display_; }

  /// Paints the pattern on the root window and waits until the server has done it.
  bool paint_pattern() {
    return paint([&](xcb_connection_t* c, xcb_screen_t* screen) {
      const std::uint16_t hw = width_ / 2, hh = height_ / 2;
      for (int q = 0; q < 4; ++q) {
        const xcb_gcontext_t gc = xcb_generate_id(c);
        const std::uint32_t pixel = (std::uint32_t{kPattern[q].r} << 16) | (std::uint32_t{kPattern[q].g} << 8) |
                                    kPattern[q].b;
        xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rect{static_cast<std::int16_t>((q % 2) * hw), static_cast<std::int16_t>((q / 2) * hh),
                                   hw, hh};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
        xcb_free_gc(c, gc);
      }
    });
  }

  /// Paints a whole-screen picture of width x height RGBA pixels (alpha ignored) on the
  /// root window, in bands of rows that fit the server's request size, and waits until the
  /// server has done it; false for a picture of another size.
  bool paint_picture(std::span<const std::uint8_t> rgba) {
    if (rgba.size() != std::size_t{width_} * height_ * 4) return false;
    return paint([&](xcb_connection_t* c, xcb_screen_t* screen) {
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, screen->root, 0, nullptr);
      // The request's length is counted in 4-byte units; a band leaves room for its header.
      const std::size_t row = std::size_t{width_} * 4;
      const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
      const auto band = static_cast<std::uint16_t>(std::clamp<std::size_t>(max_bytes / row, 1, height_));
      std::vector<std::uint8_t> bgrx(row * band);
      for (std::uint16_t y0 = 0; y0 < height_; y0 = static_cast<std::uint16_t>(y0 + band)) {
        const auto rows = static_cast<std::uint16_t>(std::min<int>(band, height_ - y0));
        const std::uint8_t* src = rgba.data() + std::size_t{y0} * row;
        for (std::size_t i = 0; i < row * rows; i += 4) {
          bgrx[i] = src[i + 2], bgrx[i + 1] = src[i + 1], bgrx[i + 2] = src[i], bgrx[i + 3] = 0;
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, width_, rows, 0, static_cast<std::int16_t>(y0),
                      0, screen->root_depth, static_cast<std::uint32_t>(row * rows), bgrx.data());
      }
      xcb_free_gc(c, gc);
    });
  }

  /// Changes the screen's size through RandR (the xrandr program), as a display's owner
  /// would: at most the size the server started with. The patterns and pictures painted
  /// afterwards are of the new size; false when xrandr refused.
  bool resize(std::uint16_t width, std::uint16_t height) {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    const auto xrandr = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/xrandr", "-display", display_});
      const auto done = run_program(std::move(args), std::chrono::seconds(10));
      return done && done->exit_code == 0;
    };
    // A mode the server lists already (the size it started with) is not added again.
    const auto listed = run_program({"/usr/bin/xrandr", "-display", display_}, std::chrono::seconds(10));
    if (!listed || listed->exit_code != 0) return false;
    if (listed->out.find("   " + mode + " ") == std::string::npos) {
      if (!xrandr({"--newmode", mode, "0", std::to_string(width), "0", "0", "0", std::to_string(height), "0", "0", "0"}))
        return false;
      if (!xrandr({"--addmode", "screen", mode})) return false;
    }
    if (!xrandr({"--output", "screen", "--mode", mode})) return false;
    width_ = width, height_ = height;
    return true;
  }

  /// The pattern's colour at (x, y) of a picture of the whole screen.
  PatternColour expected_at(std::uint32_t x, std::uint32_t y) const {
    return kPattern[(y >= height_ / 2u ? 2 : 0) + (x >= width_ / 2u ? 1 : 0)];
  }

 private:
  Xvfb() = default;

  // Connects, runs `draw` and waits for a round trip: everything before it has been handled.
  template <class Draw>
  bool paint(Draw&& draw) {
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(display_.c_str(), &screen_no);
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
      if (c != nullptr) xcb_disconnect(c);
      return false;
    }
    draw(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
  }

  std::unique_ptr<ChildProcess> child_;
  std::string display_;
  std::uint16_t width_ = 0, height_ = 0;
};

/// Starts Xvfb or ends the test: a failure under CI, a skip elsewhere.
#define TAVO_START_XVFB(var, w, h)                                                        \
  auto var = ::tavo::test::Xvfb::start(w, h);                                             \
  if (!var) {                                                                             \
    const char* ci = std::getenv("CI");                                                   \
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "Xvfb did not start";       \
    GTEST_SKIP() << "Xvfb is not available (scripts/setup installs it)";                  \
  }

}  // namespace tavo::test
