// The desktop host's per-frame pixel work against libraries made for it: the change hash
// against XXH3 (64-bit) and BGRA to RGBA against libyuv's ARGBToABGR (the same channel
// swap; ours also forces alpha to 255), over a 1920x1080 frame and over a 256 KiB slice
// that stays in the cache.

#include <libyuv/convert_from_argb.h>
#include <xxhash.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "platform/desktop_pixels.hpp"

namespace {

constexpr int kRepetitions = 9;
constexpr std::uint32_t kW = 1920, kH = 1080;

// Gives repeatable, varied bytes, so the paired benchmarks work on identical input.
std::vector<std::uint8_t> frame_bytes(std::size_t n) {
  std::vector<std::uint8_t> px(n);
  // Multiplication binds before the shift, and the cast keeps bits 24 to 31 of the product. For i
  // = 1 the product is 0x9E3779B1 and the byte 0x9E; for i = 2 it is 0x13C6EF362 and the byte
  // 0x3C.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return px;
}

// Call it after the measured loop, when the iteration count is final. The counter name is the one
// print_ratios looks up. Ten passes over 8,294,400 bytes count as 82,944,000 bytes, which kIsRate
// divides by the measured time.
void rate(benchmark::State& state, std::size_t bytes) {
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ours_hash(benchmark::State& state, std::size_t bytes) {
  const auto px = frame_bytes(bytes);
  // The hash has no other use, so DoNotOptimize keeps the compiler from dropping the call.
  for (auto _ : state) benchmark::DoNotOptimize(tavo::platform::desktop::fast_hash_frame_u64(px));
  rate(state, px.size());
}

void xxh3_hash(benchmark::State& state, std::size_t bytes) {
  const auto px = frame_bytes(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits(px.data(), px.size()));
  rate(state, px.size());
}

void ours_convert(benchmark::State& state, std::size_t bytes) {
  const auto px = frame_bytes(bytes);
  // One 32-bit element per four-byte pixel: a full frame needs 2,073,600. It is allocated outside
  // the loop, so allocation is not timed.
  std::vector<std::uint32_t> out(px.size() / 4);
  for (auto _ : state) {
    tavo::platform::desktop::bgra_to_rgba_u32(px, out);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the output as observed, so the pixel writes of one pass can't be
    // dropped because the next pass overwrites them.
    benchmark::ClobberMemory();
  }
  rate(state, px.size());
}

// libyuv names formats by little-endian word: its ARGB lies in memory as B, G, R, A and its ABGR
// as R, G, B, A, hence the function used for BGRA to RGBA.
void libyuv_convert(benchmark::State& state, std::size_t bytes) {
  const auto px = frame_bytes(bytes);
  std::vector<std::uint8_t> out(px.size());
  // Turns a byte count into a rectangle at most kW wide. The full frame gives 1920 by 1080; the
  // slice has 65,280 pixels and gives 1920 by 34. Anything shorter than a row becomes one row. At
  // least one whole pixel is needed, since the next line divides by w.
  const int w = static_cast<int>(px.size() / 4 >= kW ? kW : px.size() / 4);
  const int h = static_cast<int>(px.size() / 4 / w);
  for (auto _ : state) {
    libyuv::ARGBToABGR(px.data(), w * 4, out.data(), w * 4, w, h);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  rate(state, px.size());
}

// Widening kW first makes the whole product std::size_t arithmetic: 1920 * 1080 * 4 = 8,294,400
// bytes.
constexpr std::size_t kFrame = std::size_t{kW} * kH * 4;
constexpr std::size_t kCached = std::size_t{kW} * 4 * 34;  // 34 rows, about 256 KiB
// The label becomes the end of the benchmark name, and the size is the argument passed to the
// function.
const std::pair<const char*, std::size_t> kSizes[] = {{"frame", kFrame}, {"cached", kCached}};

// Runs as the reporter's callback. The names put together here must match those registered in main
// exactly, such as "desktop/ours_hash/frame".
void print_ratios(const tavo::bench::BestRunReporter& r) {
  auto gbs = [&](const std::string& name) { return r.best(name, "bytes_per_second") / 1e9; };
  std::printf("\nDesktop pixels, best of %d (GB/s; ratio = ours / reference, goal >= 0.8):\n", kRepetitions);
  for (auto [label, size] : kSizes) {
    const std::string arg = std::string("/") + label;
    const double oh = gbs("desktop/ours_hash" + arg), xh = gbs("desktop/xxh3_hash" + arg);
    const double oc = gbs("desktop/ours_convert" + arg), lc = gbs("desktop/libyuv_convert" + arg);
    // Ratios are ours divided by the library's, so 12 GB/s against 15 GB/s prints 0.80, and a
    // value above 1 means ours is faster.
    std::printf("  %s (%zu bytes): frame hash %.2f vs XXH3 %.2f, ratio %.2f; bgra_to_rgba %.2f vs ARGBToABGR %.2f, ratio %.2f\n",
                label, size, oh, xh, oh / xh, oc, lc, oc / lc);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [label, size] : kSizes) {
    const std::string tail = std::string("/") + label;
    benchmark::RegisterBenchmark(("desktop/ours_hash" + tail).c_str(), ours_hash, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(("desktop/xxh3_hash" + tail).c_str(), xxh3_hash, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(("desktop/ours_convert" + tail).c_str(), ours_convert, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
    benchmark::RegisterBenchmark(("desktop/libyuv_convert" + tail).c_str(), libyuv_convert, size)
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
