#include "remote/video/i420.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>

#include "remote/video/slice_workers.hpp"

namespace tavo::remote::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise_picture(std::uint32_t w, std::uint32_t h) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 gen(w * 7919 + h);
  for (auto& b : px) b = static_cast<std::uint8_t>(gen());
  return px;
}

// Three planes of dst_w x dst_h behind strides wider than a row, so a write past a row's
// end (or a slice into its neighbour's rows) changes bytes that must stay as they were.
struct Planes {
  std::uint32_t w, h;
  int sy, su, sv;
  Bytes y, u, v;
  Planes(std::uint32_t dw, std::uint32_t dh, int pad)
      : w(dw), h(dh), sy(static_cast<int>(dw) + pad), su(static_cast<int>(dw / 2) + pad / 2 + 1),
        sv(static_cast<int>(dw / 2) + pad + 3), y(std::size_t(sy) * dh, 0xEE), u(std::size_t(su) * dh / 2, 0xEE),
        v(std::size_t(sv) * dh / 2, 0xEE) {}
  I420Planes view() { return {y.data(), u.data(), v.data(), sy, su, sv}; }
};

struct Case {
  std::uint32_t src_w, src_h, dst_w, dst_h;
  int pad;
};
constexpr Case kCases[] = {
    {1921, 1083, 1920, 1082, 37},  // odd source cut to even sides: the identity path
    {1920, 1080, 1920, 1080, 0},   // tight strides
    {2561, 1443, 1920, 1080, 5},   // scaled down from odd sides
    {1283, 721, 1920, 1080, 64},   // scaled up
    {1366, 1031, 1366, 542, 9},    // rows not a multiple of the slices
    {33, 17, 32, 16, 3},           // too small to slice: the caller alone
};

TEST(RgbaToI420, SlicedConversionMatchesOneThreadByteForByte) {
  SliceWorkers workers(3);
  ASSERT_EQ(workers.helpers(), 3u);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h);
    const Bytes src = noise_picture(c.src_w, c.src_h);
    const ScaleMap map = make_scale_map(c.src_w, c.src_h, c.dst_w, c.dst_h);
    Planes one(c.dst_w, c.dst_h, c.pad), sliced(c.dst_w, c.dst_h, c.pad);
    rgba_to_i420(src, c.src_w, map, one.view());
    // Twice: the second job reuses helpers that finished the first.
    for (int round = 0; round < 2; ++round) {
      rgba_to_i420(src, c.src_w, map, sliced.view(), workers);
      EXPECT_TRUE(one.y == sliced.y);
      EXPECT_TRUE(one.u == sliced.u);
      EXPECT_TRUE(one.v == sliced.v);
    }
  }
}

TEST(RgbaToI420, KnownColoursOfTheIdentityAndScaledPaths) {
  // Limited-range BT.709: white, black and pure red of a flat picture.
  struct Colour {
    std::uint8_t r, g, b, y, u, v;
  };
  constexpr Colour kColours[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {255, 0, 0, 63, 102, 240}};
  for (const auto& c : kColours) {
    for (const auto [sw, sh] : {std::pair{8u, 6u}, std::pair{13u, 9u}}) {
      Bytes src(std::size_t{sw} * sh * 4);
      for (std::size_t i = 0; i < src.size(); i += 4) src[i] = c.r, src[i + 1] = c.g, src[i + 2] = c.b, src[i + 3] = 255;
      Planes p(8, 6, 0);
      rgba_to_i420(src, sw, make_scale_map(sw, sh, 8, 6), p.view());
      EXPECT_EQ(p.y[0], c.y);
      EXPECT_EQ(p.y.back(), c.y);
      EXPECT_EQ(p.u[std::size_t(p.su) + 1], c.u);  // second chroma row
      EXPECT_EQ(p.v[std::size_t(p.sv) * 2 + 3], c.v);  // last chroma sample
    }
  }
}

TEST(SliceWorkers, EverySliceRunsOnceInEveryJob) {
  SliceWorkers workers(3);
  std::array<std::atomic<int>, 9> calls{};
  for (int job = 0; job < 3000; ++job) {
    const std::size_t count = static_cast<std::size_t>(job % 10);
    for (auto& c : calls) c = 0;
    workers.run(count, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), i < count ? 1 : 0) << "job " << job;
  }
}

TEST(SliceWorkers, WithoutHelpersTheCallerRunsEverySlice) {
  SliceWorkers workers(0);
  EXPECT_EQ(workers.helpers(), 0u);
  const auto caller = std::this_thread::get_id();
  int calls = 0;
  workers.run(5, [&](std::size_t) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++calls;
  });
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace tavo::remote::video
