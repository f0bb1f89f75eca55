// The agent's screen capture on the live path against the bare work it stands for, in the
// same run: `tavo_screen_capture` on a stored 1920 x 1080 frame of the subscribed target at
// max_edge 1280 (hash, nearest-neighbour downscale, PNG at deflate level 1, base64 and the
// tool's result), against a copy of the frame plus libspng's encoding of the same
// downscaled image at zlib level 1 plus base64 (goal: at most 1.3x its time). Beside them
// the worst case: a 3840 x 2160 frame of noise at max_edge 2560, whose PNG stays above
// 2 MiB down the 3/4 ladder until it fits. Rows alternate.
#include <benchmark/benchmark.h>

#include <spng.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "remote/frame_ws/frame_store.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/png_encode.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/screen_capture.hpp"
#include "remote/ws/base64.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavo;
using namespace tavo::remote::mcp_core;
using Clock = std::chrono::steady_clock;

// Times a screen capture tool call against a hand-written copy, encode and base64 of the same
// picture, plus a heavy case of pure noise. A shared Rig owns the runtime, the engine and the two
// source frames, which are generated once from fixed seeds. For each tool call it puts a frame
// into a fresh LiveOnly client, runs the tool's coroutine to its end and hands back the size of
// the encoded image. The rows time themselves and report seconds per iteration, from which the
// reporter prints the ratio and the heavy case.
constexpr int kRepetitions = 5;
constexpr int kIterations = 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A desktop-like frame: flat panels and bars with a band of fine detail.
std::shared_ptr<std::vector<std::uint8_t>> desktop_frame(std::uint32_t w, std::uint32_t h) {
  // The size is computed in size_t before multiplying by the four bytes of a pixel; a 1920 x 1080
  // frame takes 8,294,400 bytes.
  auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 noise(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &(*px)[(static_cast<std::size_t>(y) * w + x) * 4];
      // Marks the text-like band: 12 of every 24 rows, with each ninth 8-pixel column left blank
      // as a gap, right of the first fifth and below the first tenth. At 1920 x 1080 that means x
      // above 384 and y above 108.
      const bool text = (y % 24) < 12 && (x / 8) % 9 != 0 && x > w / 5 && y > h / 10;
      // The flat panels step up by 5 every 240 pixels, from 200 to 235 at a width of 1920. The
      // value fits a byte up to a width of 2880; beyond that 200 + 12 * 5 = 260 would wrap. Noise
      // is drawn for text pixels alone, and the fixed seed makes the frame the same in every run.
      const std::uint8_t v = text ? static_cast<std::uint8_t>(noise() & 0xFF) : static_cast<std::uint8_t>(200 + (x / 240) * 5);
      p[0] = v;
      p[1] = static_cast<std::uint8_t>(text ? v : 210 - y / 40);
      p[2] = static_cast<std::uint8_t>(text ? v : 230);
      p[3] = 255;
    }
  }
  return px;
}

std::shared_ptr<std::vector<std::uint8_t>> noise_frame(std::uint32_t w, std::uint32_t h) {
  auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 noise(11);
  // All four channels are random, alpha included, so deflate finds next to nothing to shorten. At
  // 2560 x 1440 the raw pixels come to about 14 MiB, which is why the first attempts are far over
  // the limit.
  for (auto& b : *px) b = static_cast<std::uint8_t>(noise() & 0xFF);
  return px;
}

// A host whose own snapshot fails at once and whose subscribed stream holds one fresh frame.
class LiveOnly final : public McpCaptureClient {
 public:
  const std::string& host_id() const override { return host_; }
  boost::asio::awaitable<Result<remote::client::PngSnapshot>> host_snapshot(std::string, std::uint32_t,
                                                                           std::optional<CropRect>) override {
    // Failing without any wait leaves the stored frame as the source and keeps network time out of
    // the measurement.
    co_return fail("remote RPC timed out");
  }
  // Must equal the id that Rig gives its target, since the frame stands for the stream of that
  // target.
  std::optional<std::string> subscribed_target() const override { return "d0"; }
  boost::asio::awaitable<void> subscribe(std::string) override { co_return; }
  boost::asio::awaitable<void> unsubscribe() override { co_return; }
  remote::frame_ws::LatestRemoteFrameStore& frames() override { return store; }
  std::optional<LiveFrameStats> live_frame_stats() const override { return LiveFrameStats{5, 33}; }

  // Public so that capture() can put the frame in directly; frames() hands out a reference to it,
  // so the client has to outlive the tool call.
  remote::frame_ws::LatestRemoteFrameStore store;

 private:
  std::string host_ = "bench-host";
};

// Members are destroyed in reverse order: the engine goes before the temporary folder it was
// given, and the runtime goes last.
struct Rig {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-mcp-capture"));
  test::TempDir dir{"tavo-mcp-capture-bench"};
  std::shared_ptr<McpAdapterEngine> engine = test::engine_without_devices(dir.path());
  std::shared_ptr<std::vector<std::uint8_t>> desktop = desktop_frame(1920, 1080);
  std::shared_ptr<std::vector<std::uint8_t>> noise = noise_frame(3840, 2160);
  proto::records::RemoteTargetSummary target;
  Rig() {
    target.id = "d0";
    target.resolution = {1920, 1080};
    target.refresh_rate = 60;
  }

  // One tool call on a stored frame: the result's weight, or an error text.
  std::pair<std::size_t, std::string> capture(const std::shared_ptr<std::vector<std::uint8_t>>& frame, std::uint32_t w,
                                              std::uint32_t h, std::string_view arguments, std::uint32_t seq) {
    // A new client per call means no frame is left over from the call before. Both live and
    // call_arguments are locals that last until block_on returns, so the coroutine can use them
    // throughout.
    LiveOnly live;
    live.store.store({frame, w, h, seq, 0});
    const auto call_arguments = boost::json::parse(arguments);
    auto done = rt->block_on(tools::screen_capture_on(engine->sessions(), engine->snapshots(), live, target, 1,
                                                      args_of(*find_mcp_tool("tavo_screen_capture"), call_arguments)));
    // A size of 0 marks failure and the string then holds the error; on success the string is the
    // width of the resulting image, which bench_worst turns back into a number.
    if (!done) return {0, done.error().code + ": " + done.error().message};
    const auto& o = done->result.as_object();
    return {o.at("image_base64").as_string().size(), std::to_string(o.at("width").to_number<int>())};
  }
};

void bench_tool(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto [bytes, width] = r.capture(r.desktop, 1920, 1080, R"({"max_edge": 1280})", ++seq);
    state.SetIterationTime(seconds_since(t0));
    if (bytes == 0) return state.SkipWithError(width.c_str());
    // Base64 spends four characters on three bytes, so 1,048,576 characters stand for 768 KiB of
    // PNG, give or take the padding.
    state.counters["png_kib"] = static_cast<double>(bytes) * 3 / 4 / 1024;
  }
  // A rate counter inverted gives seconds per iteration: 20 iterations in 0.4 s are 50 per second,
  // reported as 0.02.
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same image downscaled beforehand (outside the timing): copy, libspng, base64.
void bench_bare(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  const std::uint32_t w = 1280, h = 720;
  std::vector<std::uint8_t> small(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Nearest-neighbour sampling, where the order of the arithmetic matters: the row is divided
      // down to a whole number before it is multiplied by 1920. For y = 1, 1080 / 720 gives row 1
      // and offset 1920; multiplying first would give 2880, the middle of a row. Across, x = 2
      // reads source column 3.
      std::memcpy(&small[(static_cast<std::size_t>(y) * w + x) * 4],
                  &(*r.desktop)[(static_cast<std::size_t>(y) * 1080 / h * 1920 + static_cast<std::size_t>(x) * 1920 / w) * 4], 4);
    }
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The copy stands for taking the frame out of the store. It is freed at the end of the
    // iteration, after the time has been set, so its release is not counted.
    std::vector<std::uint8_t> copy(*r.desktop);
    benchmark::DoNotOptimize(copy.data());
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    // Eight-bit RGBA matches the four bytes per pixel of small, which SPNG_FMT_PNG takes as
    // already being in the image's own format.
    spng_ihdr ihdr{w, h, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    int err = spng_encode_image(ctx, small.data(), small.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t size = 0;
    // Fetching the buffer passes its ownership to the caller, so it survives spng_ctx_free and is
    // released with std::free below. Freeing the context before the null check covers the failure
    // path too.
    void* png = err == 0 ? spng_get_png_buffer(ctx, &size, &err) : nullptr;
    spng_ctx_free(ctx);
    if (!png) return state.SkipWithError("libspng failed");
    const std::string text = remote::ws::base64_encode(std::span(static_cast<const std::uint8_t*>(png), size));
    std::free(png);
    benchmark::DoNotOptimize(text.data());
    state.SetIterationTime(seconds_since(t0));
    state.counters["png_kib"] = static_cast<double>(size) / 1024;
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bench_worst(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto [bytes, width] = r.capture(r.noise, 3840, 2160, R"({"max_edge": 2560})", ++seq);
    state.SetIterationTime(seconds_since(t0));
    if (bytes == 0) return state.SkipWithError(width.c_str());
    state.counters["png_kib"] = static_cast<double>(bytes) * 3 / 4 / 1024;
    // Shows how far the ladder went: a width below 2560 means the image was shrunk further to fit.
    state.counters["width"] = std::stod(width);
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void print_ratio(const bench::BestRunReporter& r) {
  const double tool = r.least("live/tavo_screen_capture", "seconds");
  const double bare = r.least("bare/copy_spng_base64", "seconds");
  // Both figures are times, so smaller is better: 26 ms against 20 ms gives 1.30x. The checks keep
  // a row without a positive figure out of the division, and the worst case is printed
  // independently of the pair.
  if (tool > 0 && bare > 0) {
    std::printf("\n1920x1080 to 1280x720, best of %d repetitions:\n"
                "  tavo_screen_capture on the live path %.2f ms, frame copy + libspng level 1 + base64 %.2f ms: "
                "ratio %.2fx (goal <= 1.3x)\n",
                kRepetitions, tool * 1e3, bare * 1e3, tool / bare);
  }
  if (const double worst = r.least("live/worst_3840x2160_noise", "seconds"); worst > 0) {
    std::printf("  worst case, 3840x2160 noise at max_edge 2560 down the ladder: %.2f ms\n", worst * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tavo::bench::register_manual_ms({
                                      {"live/tavo_screen_capture", &bench_tool},
                                      {"bare/copy_spng_base64", &bench_bare},
                                      {"live/worst_3840x2160_noise", &bench_worst},
                                  },
                                  kIterations, kRepetitions);
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Releases the rig, and with it the runtime's threads and the temporary folder, before main
  // returns.
  bench::world_slot<Rig>().reset();
  return 0;
}
