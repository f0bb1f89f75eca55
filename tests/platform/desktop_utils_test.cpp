#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/desktop_display.hpp"
#include "platform/desktop_keys.hpp"
#include "platform/desktop_pixels.hpp"
#include "support/python_vectors.hpp"

namespace tavo::platform::desktop {
namespace {

// The same inputs desktop_vectors.py makes.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed * 7 + (i >> 5));
  return b;
}

std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

TEST(DesktopPixels, FrameHashMatchesAnIndependentComputation) {
  TAVO_PYTHON_VECTORS(v, "tests/platform/desktop_vectors.py");
  for (std::size_t n : {0, 1, 7, 8, 31, 32, 37, 63, 64, 100, 1000, 4109}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(std::to_string(fast_hash_frame_u64(pattern(n, 3))), v.values.at("hash_" + std::to_string(n)));
  }
  const std::uint64_t empty = rotl(0x84222325cbf29ce4ull, 17) ^ rotl(0xcbf29ce484222325ull, 5) ^
                              rotl(0x517cc1b727220a95ull, 31) ^ rotl(0x27220a95517cc1b7ull, 47);
  EXPECT_EQ(fast_hash_frame_u64({}), empty);
}

TEST(DesktopPixels, FrameHashSeesEveryByte) {
  // A change in a block lane, a tail word or a tail byte changes the hash.
  auto base = pattern(32 + 16 + 5, 1);
  const std::uint64_t h0 = fast_hash_frame_u64(base);
  for (std::size_t at : {0u, 9u, 17u, 31u, 32u, 47u, 48u, 52u}) {
    SCOPED_TRACE(at);
    auto changed = base;
    changed[at] ^= 1;
    EXPECT_NE(fast_hash_frame_u64(changed), h0);
  }
}

TEST(DesktopPixels, BgraBecomesOpaqueRgbaAndLeavesTheRestAlone) {
  // 37 pixels go through the 16-, 8- and single-pixel paths; the source alpha is dropped.
  for (std::size_t pixels : {2u, 8u, 16u, 37u}) {
    SCOPED_TRACE(pixels);
    auto src = pattern(pixels * 4 + 2, 9);
    std::vector<std::uint32_t> dst(pixels + 3, 0xDEADBEEF);
    bgra_to_rgba_u32(src, dst);
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint8_t rgba[4];
      std::memcpy(rgba, &dst[i], 4);
      EXPECT_EQ(rgba[0], src[4 * i + 2]);
      EXPECT_EQ(rgba[1], src[4 * i + 1]);
      EXPECT_EQ(rgba[2], src[4 * i]);
      EXPECT_EQ(rgba[3], 255);
    }
    for (std::size_t i = pixels; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xDEADBEEFu);
  }
  // A 10-byte source fills two words; a short destination bounds the count.
  std::vector<std::uint32_t> two(4, 7);
  bgra_to_rgba_u32(pattern(10, 0), two);
  EXPECT_NE(two[1], 7u);
  EXPECT_EQ(two[2], 7u);
  std::vector<std::uint32_t> one(1, 7);
  bgra_to_rgba_u32(pattern(64, 0), one);
  EXPECT_EQ(one[0] >> 24, 0xFFu);
}

TEST(DesktopPixels, DownscaleMatchesAnIndependentComputation) {
  TAVO_PYTHON_VECTORS(v, "tests/platform/desktop_vectors.py");
  struct Case { std::uint32_t w, h, target; };
  for (auto [w, h, t] : {Case{400, 300, 200}, Case{333, 500, 170}, Case{1000, 200, 100}}) {
    const std::string key = "down_" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(t);
    SCOPED_TRACE(key);
    auto out = downscale_rgba_short_edge(w, h, pattern(std::size_t{w} * h * 4, 5), t);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->rgba.size(), std::size_t{out->width} * out->height * 4);
    EXPECT_EQ(std::to_string(out->width) + "x" + std::to_string(out->height) + ":" +
                  std::to_string(fast_hash_frame_u64(out->rgba)),
              v.values.at(key));
  }
}

TEST(DesktopPixels, DownscaleSizesAndRefusals) {
  struct Case { std::uint32_t w, h, target; std::size_t bytes; std::uint32_t nw, nh; };
  const Case cases[] = {
      {1920, 1080, 720, 1920u * 1080 * 4, 1280, 720},
      {200, 100, 50, 200u * 100 * 4, 160, 160},      // both sides raised to 160
      {1080, 1920, 719, 1080u * 1920 * 4, 718, 1278},  // rounded, then down to even
      {1920, 1080, 1080, 1920u * 1080 * 4, 0, 0},    // target at the short edge
      {1920, 1080, 2000, 1920u * 1080 * 4, 0, 0},
      {0, 1080, 100, 0, 0, 0},
      {640, 480, 0, 640u * 480 * 4, 0, 0},
      {640, 480, 240, 640u * 480 * 4 - 1, 0, 0},     // buffer one byte short
      {170, 170, 100, 170u * 170 * 4, 160, 160},     // raised to 160, still smaller
      {150, 159, 100, 150u * 159 * 4, 0, 0},         // raised to 160: nothing smaller
      {162, 161, 100, 162u * 161 * 4, 160, 160},
      {161, 300, 100, 161u * 300 * 4, 160, 186},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.target));
    std::vector<std::uint8_t> px(c.bytes, 100);
    auto out = downscale_rgba_short_edge(c.w, c.h, px, c.target);
    if (c.nw == 0) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, c.nw);
    EXPECT_EQ(out->height, c.nh);
    EXPECT_EQ(out->rgba[0], 100);
    EXPECT_EQ(out->rgba[3], 255);
  }
}

TEST(DesktopDisplay, TopologyHashMatchesAnIndependentComputation) {
  TAVO_PYTHON_VECTORS(v, "tests/platform/desktop_vectors.py");
  const DesktopMonitorInfo a[] = {
      {"display-0", "Main", 0x1234, 1920, 1080, 0, 0, 0, true, false},
      {"display-1", "Side", 0xABCDEF0123, 2560, 1440, -2560, -200, 90, false, true},
  };
  const DesktopMonitorInfo b[] = {{"x", "y", 7, 800, 600, 5, -5, -1, true, true}};
  EXPECT_EQ(std::to_string(hash_monitor_topology(a)), v.values.at("topo_a"));
  EXPECT_EQ(std::to_string(hash_monitor_topology(b)), v.values.at("topo_b"));
  EXPECT_EQ(hash_monitor_topology({}), 0xcbf29ce484222325ull);
  // The texts are not part of the layout; order is.
  auto renamed = a[0];
  renamed.name = "other";
  const DesktopMonitorInfo a_renamed[] = {renamed, a[1]};
  const DesktopMonitorInfo swapped[] = {a[1], a[0]};
  EXPECT_EQ(hash_monitor_topology(a_renamed), hash_monitor_topology(a));
  EXPECT_NE(hash_monitor_topology(swapped), hash_monitor_topology(a));
}

TEST(DesktopDisplay, PointerMapsOntoTheMonitor) {
  struct Case { std::uint32_t w, h; std::int32_t ox, oy, x, y; double px, py; };
  const Case cases[] = {
      {1920, 1080, 100, 0, -5, 70000, 100.0, 1079.0},
      {1920, 1080, 0, 0, 65535, 0, 1919.0, 0.0},
      {1920, 1080, -1920, 50, 32768, 32768, -1920 + 32768 / 65535.0 * 1919, 50 + 32768 / 65535.0 * 1079},
      {1, 0, 10, 20, 65535, 65535, 11.0, 21.0},  // extent at least 1
  };
  for (const auto& c : cases) {
    DesktopMonitorInfo m;
    m.width = c.w;
    m.height = c.h;
    m.x = c.ox;
    m.y = c.oy;
    auto [px, py] = map_pointer_to_monitor(m, c.x, c.y);
    EXPECT_DOUBLE_EQ(px, c.px);
    EXPECT_DOUBLE_EQ(py, c.py);
  }
}

TEST(DesktopDisplay, ModeFitPrefersTheRightShape) {
  EXPECT_EQ(score_display_mode_fit(1920, 1080, 1920, 1080), 0.0);
  EXPECT_EQ(score_display_mode_fit(200, 100, 320, 240), 0.0);  // small requests count as 320x240
  const double expected = 4 * std::abs(std::log(1280.0 / 1024) - std::log(1920.0 / 1080)) +
                          0.5 * (std::abs(std::log(1280.0 / 1920)) + std::abs(std::log(1024.0 / 1080))) + 0.08;
  EXPECT_DOUBLE_EQ(score_display_mode_fit(1920, 1080, 1280, 1024), expected);
  // Same shape larger beats other shape same width; a slightly smaller mode pays.
  EXPECT_LT(score_display_mode_fit(1920, 1080, 2560, 1440), score_display_mode_fit(1920, 1080, 1920, 1200));
  EXPECT_GT(score_display_mode_fit(1920, 1080, 1760, 990),
            score_display_mode_fit(1920, 1080, 2080, 1170));
}

TEST(DesktopDisplay, CursorCaptureSwitch) {
  EXPECT_FALSE(is_cursor_capture_enabled());
  set_cursor_capture_enabled(true);
  EXPECT_TRUE(is_cursor_capture_enabled());
  set_cursor_capture_enabled(false);
  EXPECT_FALSE(is_cursor_capture_enabled());
}

TEST(DesktopKeys, KeyMapsByUsage) {
  struct Case { std::uint16_t usage; int windows, macos; };  // -1: no code
  const Case cases[] = {
      {0, -1, -1},    {3, -1, -1},    {4, 65, 0},     {29, 90, 6},    {30, 49, 18},   {38, 57, 25},
      {39, 48, 29},   {40, 13, 36},   {44, 32, 49},   {49, 220, 42},  {50, 220, -1},  {57, 20, 57},
      {58, 112, 122}, {69, 123, 111}, {70, 44, 105},  {83, 144, 71},  {88, 13, 76},   {89, 97, 83},
      {97, 105, 92},  {98, 96, 82},   {99, 110, 65},  {100, 226, -1}, {101, 93, 110}, {102, -1, -1},
      {104, 124, 105}, {111, 131, 90}, {112, 132, -1}, {115, 135, -1}, {116, -1, -1}, {127, 173, -1},
      {129, 174, -1}, {130, -1, -1},  {223, -1, -1},  {224, 162, 59}, {227, 91, 55},  {231, 92, 54},
      {232, -1, -1},  {0xFFFF, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    auto w = hid_usage_to_windows_vk(c.usage);
    auto m = hid_usage_to_macos_keycode(c.usage);
    EXPECT_EQ(w ? int{*w} : -1, c.windows);
    EXPECT_EQ(m ? int{*m} : -1, c.macos);
  }
}

}  // namespace
}  // namespace tavo::platform::desktop
