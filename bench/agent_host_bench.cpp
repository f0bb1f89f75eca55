// Frames into the local host: a broadcast producer publishes pictures into the frame
// ring, and the host takes each one through its capture bridge (the lock-free copy out of
// the shared file and the NV12 to RGBA conversion) as the host server asks for it: one
// iteration publishes a picture and waits until the host's frame sequence moves and its
// RGBA frame is taken.
//
// "ring" rows go through the frame ring; "direct" rows hand the same pictures to the same
// host in memory (push_frame_rgba), without the ring. The ring's raw slot holds at most
// 648,000 pixels, so the rows run at 960 x 540, the largest 16:9 picture it takes. The
// ratio printed at the end is ring frames/s over direct frames/s, from one run.
//
// The road rows run on to the controller's frame store and a page (see the whole road
// below), against the live-video pipeline carrying pictures of the same size.

#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdio>
#include <thread>

#include "app/agent_host/local_agent_host.hpp"
#include "base/atomic_file.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_producer.hpp"
#include "remote/server/listener.hpp"
#include "whole_road.hpp"

namespace {

using namespace tavo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 960, kH = 540;

Bytes picture(int phase) { return bench::road_picture(kW, kH, phase); }

Runtime* rt() {
  static std::unique_ptr<Runtime> r = std::move(*Runtime::create(2, "bench-host"));
  return r.get();
}

// A hosting host over a fresh data directory and ring.
struct Rig {
  fs::path dir = fs::temp_directory_path() / ("tavo-host-bench-" + random_uuid_hex());
  std::shared_ptr<app::LocalAgentHostBackend> host;

  Rig() {
    platform::release_frame_ring();
    platform::set_app_group_container(dir / "app-group");
    app::LocalAgentHostConfig c;
    c.device_id = "bench-host-" + random_uuid_hex();  // a new host key each time: a new name
    c.device_name = "Bench Phone";
    c.staging_dir = dir / "data" / "staging";
    c.home = dir / "home";
    c.discovery_port = 0;
    host = app::LocalAgentHostBackend::create(std::move(c));
  }
  ~Rig() {
    host->stop_lan_listener();
    host.reset();
    platform::release_frame_ring();
    platform::set_app_group_container(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  /// Waits (5 s at most) until the host's frame sequence passes `seen`, then takes the frame.
  bool wait_newer(std::uint32_t& seen) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      if (auto s = host->media().latest_frame_seq("primary"); s && *s != seen) {
        auto f = host->media().latest_rgba_frame("primary");
        if (f && f->seq != seen && f->width == kW) {
          seen = f->seq;
          return true;
        }
      }
      std::this_thread::yield();
    }
    return false;
  }
};

template <class Put>
void frame_rows(benchmark::State& state, Put put) {
  Rig rig;
  {
    Runtime::Enter enter(rt());
    if (rig.host->start_lan_listener(0, "127.0.0.1") == 0) {
      state.SkipWithError("the host could not listen");
      return;
    }
  }
  std::vector<Bytes> pics;
  for (int i = 0; i < 8; ++i) pics.push_back(picture(i));
  std::uint32_t seen = 0;
  put(rig, pics[0], 0);
  (void)rig.wait_newer(seen);  // the first (key) frame
  std::size_t frames = 0;
  double total = 0;
  int i = 1;
  for (auto _ : state) {
    const auto t = Clock::now();
    put(rig, pics[i % pics.size()], i);
    ++i;
    if (!rig.wait_newer(seen)) {
      std::fprintf(stderr, "agent_host_bench: frame %d did not arrive\n", i);
      state.SkipWithError("a frame did not arrive");
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    state.SetIterationTime(s);
    total += s, ++frames;
  }
  if (frames != 0) {
    state.counters["fps"] = static_cast<double>(frames) / total;
    state.counters["ms"] = total / static_cast<double>(frames) * 1000.0;
  }
}

void BM_HostFramesThroughRing_540p(benchmark::State& state) {
  std::unique_ptr<platform::FrameRingProducer> producer;
  frame_rows(state, [&](Rig& rig, const Bytes& px, int) {
    if (!producer) {
      auto file = platform::frame_ring_path();
      fs::create_directories(file->parent_path());
      producer = std::move(*platform::FrameRingProducer::open(*file));
      (void)rig;
    }
    producer->beat();
    (void)producer->publish_raw_rgba(kW, kH, px);
  });
}
BENCHMARK(BM_HostFramesThroughRing_540p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(300))->Repetitions(tavo::bench::repetitions(3));

void BM_HostFramesDirect_540p(benchmark::State& state) {
  frame_rows(state, [&](Rig& rig, const Bytes& px, int) {
    rig.host->media().push_frame_rgba(kW, kH, 0, std::make_shared<const Bytes>(px));
  });
}
BENCHMARK(BM_HostFramesDirect_540p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(300))->Repetitions(tavo::bench::repetitions(3));

// ---- the whole road: ring producer to the page ----------------------------------------
// The broadcast producer publishes pictures into the ring on a 60 Hz clock; the local host
// takes them as the host server asks, our controller session receives them into its frame
// store, and the frame socket carries them to a test page that acknowledges each unit (see
// whole_road.hpp). The reference rows run the same road at the same size from a host over
// the tests' fake device backend, whose captures are in memory: the live-video pipeline.

void agent_host_road_rows(benchmark::State& state, bool h264) {
  Rig rig;
  rig.host->set_security_pin("246810");
  rig.host->set_security_options(std::nullopt, false, std::nullopt);
  auto file = platform::frame_ring_path();
  fs::create_directories(file->parent_path());
  auto producer = platform::FrameRingProducer::open(*file);
  if (!producer) return state.SkipWithError(producer.error().c_str());
  std::vector<Bytes> pics;
  for (int i = 0; i < 8; ++i) pics.push_back(picture(i));
  auto capture = [&](std::uint32_t n) {
    (*producer)->beat();
    (void)(*producer)->publish_raw_rgba(kW, kH, pics[n % pics.size()]);
  };
  capture(1);
  bench::Road road({h264, kW, kH, "primary", "246810", "aroad"}, [&](const std::string& ip) -> Result<std::uint16_t> {
    const std::uint16_t port = rig.host->start_lan_listener(0, ip);
    if (port == 0) return fail("the host could not listen on " + ip);
    return port;
  }, [&] { rig.host->stop_lan_listener(); });
  bench::whole_road_rows(state, road, capture);
}

void live_video_road_rows(benchmark::State& state, bool h264) {
  bench::fake_backend_road_rows(state, kW, kH, h264, h264 ? "live-road-h264" : "live-road-rgba");
}

void BM_AgentHostRoadH264_540p(benchmark::State& state) { agent_host_road_rows(state, true); }
BENCHMARK(BM_AgentHostRoadH264_540p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(600))->Repetitions(tavo::bench::repetitions(3));
void BM_LiveVideoRoadH264_540p(benchmark::State& state) { live_video_road_rows(state, true); }
BENCHMARK(BM_LiveVideoRoadH264_540p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(600))->Repetitions(tavo::bench::repetitions(3));
void BM_AgentHostRoadRgba_540p(benchmark::State& state) { agent_host_road_rows(state, false); }
BENCHMARK(BM_AgentHostRoadRgba_540p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(300))->Repetitions(tavo::bench::repetitions(3));
void BM_LiveVideoRoadRgba_540p(benchmark::State& state) { live_video_road_rows(state, false); }
BENCHMARK(BM_LiveVideoRoadRgba_540p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(300))->Repetitions(tavo::bench::repetitions(3));

}  // namespace

int main(int argc, char** argv) {
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter([](const tavo::bench::BestRunReporter& r) {
    const double ring = r.best("BM_HostFramesThroughRing_540p", "fps");
    const double direct = r.best("BM_HostFramesDirect_540p", "fps");
    if (ring <= 0 || direct <= 0) {
      std::printf("a row did not run (ring %.1f fps, direct %.1f fps)\n", ring, direct);
    } else {
      std::printf("ring / direct frames per second: %.3f (ring %.1f fps, direct %.1f fps); added %.2f ms a frame\n",
                  ring / direct, ring, direct, 1000.0 / ring - 1000.0 / direct);
    }
    // The whole road: the local host over the ring against the live-video pipeline at the
    // same size (best repetition of each: most frames/s, least added latency).
    for (const char* codec : {"H264", "Rgba"}) {
      const std::string ours = std::string("BM_AgentHostRoad") + codec + "_540p";
      const std::string live = std::string("BM_LiveVideoRoad") + codec + "_540p";
      const double fps = r.best(ours, "fps"), live_fps = r.best(live, "fps");
      const double added = r.least(ours, "added_ms"), live_added = r.least(live, "added_ms");
      if (fps <= 0 || live_fps <= 0) {
        std::printf("%s road: a row did not run (local host %.1f fps, live video %.1f fps)\n", codec, fps, live_fps);
        continue;
      }
      std::printf("%s road, local host / live video at 960x540: frames/s %.3f (%.1f / %.1f), added latency "
                  "%.2f ms / %.2f ms (%+.2f ms)\n",
                  codec, fps / live_fps, fps, live_fps, added, live_added, added - live_added);
    }
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
