// The in-app recorder's sample path: a phone-sized BGRA sample turned upright, scaled and
// swapped to RGBA in one pass, against libyuv rotating and then scaling the same sample
// (nearest neighbour, no channel swap); and an upright sample of the output size against a
// plain copy of the output.

#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "platform/screen_capture.hpp"

namespace {

constexpr int kRepetitions = 7;
constexpr std::uint32_t kW = 2532, kH = 1170;      // a landscape phone screen
constexpr std::uint32_t kOutW = 886, kOutH = 1920;  // upright, long edge 1,920

std::vector<std::uint8_t> sample_pixels(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return px;
}

tavo::platform::CaptureSample bgra(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h,
                                   std::int32_t orientation) {
  tavo::platform::CaptureSample s;
  s.format = tavo::platform::SampleFormat::bgra;
  s.width = w, s.height = h;
  s.plane0 = px.data();
  s.stride0 = std::size_t{w} * 4;
  s.orientation = orientation;
  return s;
}

void count_frames(benchmark::State& state, std::size_t out_bytes) {
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out_bytes));
}

void ours_rotated(benchmark::State& state) {
  const auto px = sample_pixels(kW, kH);
  const auto s = bgra(px, kW, kH, 6);
  for (auto _ : state) tavo::platform::screen_capture_deliver_sample(s);
  count_frames(state, std::size_t{kOutW} * kOutH * 4);
}

void libyuv_rotate_then_scale(benchmark::State& state) {
  const auto px = sample_pixels(kW, kH);
  std::vector<std::uint8_t> rotated(px.size()), out(std::size_t{kOutW} * kOutH * 4);
  for (auto _ : state) {
    libyuv::ARGBRotate(px.data(), kW * 4, rotated.data(), kH * 4, kW, kH, libyuv::kRotate90);
    libyuv::ARGBScale(rotated.data(), kH * 4, kH, kW, out.data(), kOutW * 4, kOutW, kOutH, libyuv::kFilterNone);
    benchmark::DoNotOptimize(out.data());
  }
  count_frames(state, out.size());
}

void ours_upright(benchmark::State& state) {
  const auto px = sample_pixels(kOutH, kOutW);
  const auto s = bgra(px, kOutH, kOutW, 1);
  for (auto _ : state) tavo::platform::screen_capture_deliver_sample(s);
  count_frames(state, px.size());
}

void memcpy_output(benchmark::State& state) {
  const auto px = sample_pixels(kOutH, kOutW);
  std::vector<std::uint8_t> out(px.size());
  for (auto _ : state) {
    std::memcpy(out.data(), px.data(), px.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  count_frames(state, out.size());
}

void print_ratios(const tavo::bench::BestRunReporter& r) {
  auto fps = [&](const char* name) { return r.best(name, "frames_per_second"); };
  std::printf("\nSample path, best of %d:\n", kRepetitions);
  std::printf("  2532x1170 BGRA, orientation 6 -> 886x1920 RGBA: ours %.2f ms, libyuv rotate + scale %.2f ms,"
              " ratio %.2f (limit 1.5)\n",
              1e3 / fps("capture/ours_rotated"), 1e3 / fps("capture/libyuv_rotate_then_scale"),
              fps("capture/libyuv_rotate_then_scale") / fps("capture/ours_rotated"));
  std::printf("  1920x886 BGRA upright -> RGBA: ours %.3f ms, memcpy of the output %.3f ms, ratio %.2f (limit 1.2)\n",
              1e3 / fps("capture/ours_upright"), 1e3 / fps("capture/memcpy_output"),
              fps("capture/memcpy_output") / fps("capture/ours_upright"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("capture/ours_rotated", ours_rotated)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("capture/libyuv_rotate_then_scale", libyuv_rotate_then_scale)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("capture/ours_upright", ours_upright)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("capture/memcpy_output", memcpy_output)
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
