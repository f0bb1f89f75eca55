// 1080p60 H.264 from our x264 encoder through our frame socket into the page's live view in
// Debian's chromium, against a bare WebCodecs page decoding the same stream in the same
// browser and run (frontend/bench/live_view.mjs), 600 frames. Limits: at least 99% of the
// pictures the view decoded painted; decode + paint per frame (median) at most 1.2x the bare
// page's. The host side answers the view's key frame requests as a host does, with one key
// frame and the pictures that follow it: at the next of every third picture it goes
// over to a stream coded from there with a key frame first, until the stream's own next key
// frame (a view that fell behind skips ahead to one); `skipped` counts the pictures the view
// let go so.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "bench_support.hpp"
#include "proto/wire/video.hpp"
#include "remote/frame_ws/frame_server_fixture.hpp"
#include "remote/video/encoder.hpp"
#include "remote/video/units_file.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"

namespace {

using namespace std::chrono_literals;
using tavo::remote::video::EncodedUnit;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Ten seconds at 60 pictures a second; two in the short mode.
std::uint32_t frame_count() { return tavo::bench::short_mode() ? 120 : 600; }

// The stream's own key frames, and where a request is answered (fewer places in the short
// mode: each is a stream of its own to code).
constexpr std::uint32_t kKeyEvery = 60;
std::uint32_t answer_every() { return tavo::bench::short_mode() ? 15 : 3; }

// Pictures `first` to `first + count - 1` of a moving picture (gradients and a sliding bar, so
// every frame has something to code), a key frame first and every kKeyEvery pictures.
std::vector<EncodedUnit> encode_stream(std::uint32_t first, std::uint32_t count) {
  auto encoder = tavo::remote::video::new_with_codec(kWidth, kHeight, 60, 8'000'000, false);
  if (!encoder) return {};
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::vector<EncodedUnit> units;
  for (std::uint32_t f = first; f < first + count; ++f) {
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        const bool bar = ((x + f * 8) / 64) % 8 == 0;
        p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
        p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
        p[2] = bar ? 230 : 40;
        p[3] = 255;
      }
    auto unit = (*encoder)->encode_rgba(rgba, kWidth, kHeight, (f - first) % kKeyEvery == 0);
    if (!unit) return {};
    units.push_back(std::move(*unit));
  }
  return units;
}

void BM_LiveView1080p60(benchmark::State& state) {
  const std::string node = tavo::test::find_program("node");
  const std::string chromium = tavo::test::find_program("chromium");
  if (node.empty() || chromium.empty()) return state.SkipWithError("node and chromium are needed");
  const auto units = encode_stream(0, frame_count());
  // answers[k]: from picture (k + 1) answer_every() of a key frame period to its end, coded once
  // from the first period's pictures and used in every period (a decoder is indifferent to
  // which pictures they are).
  std::vector<std::vector<EncodedUnit>> answers;
  for (std::uint32_t at = answer_every(); at < kKeyEvery; at += answer_every()) {
    answers.push_back(encode_stream(at, kKeyEvery - at));
    if (answers.back().size() != kKeyEvery - at) return state.SkipWithError("encoding failed");
  }
  if (units.size() != frame_count()) return state.SkipWithError("encoding failed");
  const auto dir = std::filesystem::temp_directory_path() / ("tavo-live-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  tavo::remote::video::testing::write_units_file(dir / "units", units);
  for (auto _ : state) {
    tavo::remote::frame_ws::testing::ServerFixture server;
    auto client = server.add("bench");
    client->subscribed = true;
    const auto ready = dir / "ready";
    std::filesystem::remove(ready);
    std::atomic<bool> stop{false};
    int answered = 0;  // key frame requests answered
    // The host's side: once the page is on the socket, one unit every 1/60 s; a key frame
    // request is answered at the next place an answer may begin.
    std::thread host([&] {
      while (!stop && !std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
      auto next = std::chrono::steady_clock::now();
      auto& store = *client->media().frame_store();
      std::size_t heard = 0;
      bool asked = false;
      std::uint32_t answer_at = 0;  // where in the period the answer began; 0: none
      for (std::uint32_t i = 0; i < units.size() && !stop; ++i) {
        const auto queued = client->link_.queued_copy();
        for (; heard < queued.size(); ++heard) {
          const auto ack = tavo::proto::wire::VideoFrameAck::decode(queued[heard]);
          if (ack && (ack->flags & tavo::proto::wire::VideoFrameAck::kFlagKeyframeRequest) != 0) asked = true;
        }
        const std::uint32_t in_period = i % kKeyEvery;
        if (in_period == 0) {
          asked = false;
          answer_at = 0;
        } else if (asked && in_period % answer_every() == 0) {
          asked = false;
          answer_at = in_period;
          ++answered;
        }
        const auto& unit = answer_at == 0 ? units[i] : answers[answer_at / answer_every() - 1][in_period - answer_at];
        store.store_h264({std::make_shared<const std::vector<std::uint8_t>>(unit.bytes), kWidth, kHeight, i + 1, 0,
                          unit.keyframe, false});
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
      }
    });
    auto out = tavo::test::run_program({node, tavo::test::source_dir() + "/frontend/bench/live_view.mjs", chromium,
                                        (dir / "units").string(), std::to_string(server.port),
                                        server.tickets->issue("bench"), ready.string()},
                                       300s, (dir / "node.err").string());
    stop = true;
    host.join();
    if (!out || out->exit_code != 0) return state.SkipWithError("the browser script failed (see node.err)");
    std::fprintf(stderr, "%s", out->out.c_str());
    const auto r = boost::json::parse(out->out).as_object();
    // A figure the script could not take (no frame painted) is reported as -1.
    const auto figure = [&](const char* key) { return r.at(key).is_number() ? r.at(key).to_number<double>() : -1.0; };
    for (const char* key :
         {"painted_pct", "decoded_painted_pct", "skipped", "live_ms", "bare_ms", "ratio", "live_p95_ms", "bare_p95_ms"})
      state.counters[key] = figure(key);
    state.counters["answer_keys"] = answered;
    state.counters["limit_pct"] = 99;
    state.counters["limit_ratio"] = 1.2;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LiveView1080p60)->Iterations(tavo::bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
