// Live video at 1080p: the encoder, the hub serving several viewers from one encode, the
// loopback frame socket, and the whole road from a host's capture to the page, each against
// raw loopback TCP carrying the same bytes.
//
// The frame-socket rows report frames/s and the added latency per frame: the time from
// handing a unit to the controller's frame store until the test client has read the whole
// frame, minus the time raw loopback TCP takes for the same bytes (measured in the same
// run). "h264" rows carry real x264 units of a moving 1080p picture, "rgba" rows raw
// 1920 x 1080 x 4 pictures. The summary sets the whole H.264 road's added latency at the
// 95th percentile beside x264's own time per 1080p frame in the same run (its share).

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <span>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "proto/wire/le.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/server/listener.hpp"
#include "remote/vault/pinned_hosts.hpp"
#include "support/host_fake_backend.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/temp_dir.hpp"
#include "proto/wire/video.hpp"
#include "remote/frame_ws/frame_server.hpp"
#include "remote/video/encoder.hpp"
#include "remote/video/i420.hpp"
#include "remote/video/slice_workers.hpp"
#include "remote/video/stream_hub.hpp"
#include "whole_road.hpp"

namespace {

using namespace tavo;
using namespace tavo::remote;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using bench::connect_loopback;
using bench::read_ws_frame;
using bench::RawTcp;

constexpr std::uint32_t kW = 1920, kH = 1080;

Bytes picture(int phase) { return bench::road_picture(kW, kH, phase); }

// What the summary sets side by side, from the rows that measured it.
struct Summary {
  double encode_ms = 0;
  double p95_added_ms = 0;
};
Summary& summary() {
  static Summary s;
  return s;
}

std::vector<Bytes> encoded_units(int n) {
  auto enc = video::new_with_codec(kW, kH, 60, 12'000'000, false);
  std::vector<Bytes> out;
  for (int i = 0; i < n && enc; ++i) out.push_back((*enc)->encode_rgba(picture(i), kW, kH, false)->bytes);
  return out;
}

void BM_X264Encode1080p(benchmark::State& state) {
  auto enc = video::new_with_codec(kW, kH, 60, 12'000'000, false);
  std::vector<Bytes> pics;
  for (int i = 0; i < 8; ++i) pics.push_back(picture(i));
  std::size_t i = 0, bytes = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto u = (*enc)->encode_rgba(pics[i++ % pics.size()], kW, kH, false);
    bytes += u->bytes.size();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["unit_kB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / 1000.0;
  if (state.iterations() > 0)
    summary().encode_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() /
                          static_cast<double>(state.iterations());
}
BENCHMARK(BM_X264Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion in front of the encoder, alone.
void BM_RgbaToI420_1080p(benchmark::State& state) {
  const Bytes px = picture(0);
  const auto map = video::make_scale_map(kW, kH, kW, kH);
  Bytes y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state) {
    video::rgba_to_i420(px, kW, map, {y.data(), u.data(), v.data(), int(kW), int(kW / 2), int(kW / 2)});
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_RgbaToI420_1080p)->Unit(benchmark::kMillisecond);

// The same in row slices on the caller and three helpers, as the encoder runs it.
void BM_RgbaToI420Sliced_1080p(benchmark::State& state) {
  const Bytes px = picture(0);
  const auto map = video::make_scale_map(kW, kH, kW, kH);
  Bytes y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  video::SliceWorkers workers(3);
  for (auto _ : state) {
    video::rgba_to_i420(px, kW, map, {y.data(), u.data(), v.data(), int(kW), int(kW / 2), int(kW / 2)}, workers);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_RgbaToI420Sliced_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the loopback frame socket against raw TCP --------------------------------------

class BenchClient : public frame_ws::FrameWsClient {
 public:
  class Link : public frame_ws::MediaLink {
    bool is_connected() const override { return true; }
    bool try_send_udp_ctrl_now(std::span<const std::uint8_t>) override { return true; }
    bool queue_binary(std::vector<std::uint8_t>) override { return true; }
  };
  BenchClient() : media_(std::make_shared<frame_ws::LatestRemoteFrameStore>()) {}
  bool is_connected() const override { return true; }
  Notifier::Subscription subscribe_disconnect(const std::shared_ptr<Waker>& w) override { return down_.subscribe(w); }
  bool is_stream_subscribed() const override { return true; }
  frame_ws::ClientMedia& media() override { return media_; }
  frame_ws::MediaLink& link() override { return link_; }

 private:
  Notifier down_;
  frame_ws::ClientMedia media_;
  Link link_;
};

// One loopback frame socket with a client that has passed its ticket.
struct SocketRig {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2));
  std::shared_ptr<frame_ws::FrameWsTicketStore> tickets = std::make_shared<frame_ws::FrameWsTicketStore>();
  std::shared_ptr<BenchClient> client = std::make_shared<BenchClient>();
  int fd = -1;
  std::vector<std::uint8_t> buf;

  SocketRig() {
    const auto port = frame_ws::spawn_frame_ws_server_on_handle(
        rt->executor(), [this](const std::string&) -> std::shared_ptr<frame_ws::FrameWsClient> { return client; },
        tickets);
    fd = connect_loopback(port);
    const std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), 0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    const std::string auth = R"({"op":"auth","ticket":")" + tickets->issue("h") + "\"}";
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | auth.size()), 0, 0, 0, 0};
    frame += auth;
    (void)::send(fd, frame.data(), frame.size(), 0);
    read_ws_frame(fd, buf);  // the cursor
  }
  ~SocketRig() { ::close(fd); }
};

void report(benchmark::State& state, double ws_total, double tcp_total, std::size_t frames) {
  state.counters["fps"] = static_cast<double>(frames) / ws_total;
  state.counters["ws_ms"] = ws_total / static_cast<double>(frames) * 1000.0;
  state.counters["tcp_ms"] = tcp_total / static_cast<double>(frames) * 1000.0;
  state.counters["added_ms"] = (ws_total - tcp_total) / static_cast<double>(frames) * 1000.0;
}

// Runs the frame-socket rows: `put(store, seq)` hands one frame to the store and answers
// the payload size the client must read and the bytes raw TCP carries for the same frame.
template <class Put>
void frame_socket_rows(benchmark::State& state, Put put) {
  SocketRig rig;
  RawTcp tcp;
  auto& store = *rig.client->media().frame_store();
  std::uint32_t seq = 0;
  double ws_total = 0, tcp_total = 0;
  std::size_t frames = 0;
  Bytes wire;
  for (auto _ : state) {
    const auto t = Clock::now();
    const std::size_t expect = put(store, ++seq);
    const std::size_t got = read_ws_frame(rig.fd, rig.buf);
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (got != expect) state.SkipWithError("lost a frame");
    wire.resize(expect + 10);  // the same payload and a WebSocket header
    const double raw = tcp.seconds(wire);
    state.SetIterationTime(s);
    ws_total += s, tcp_total += raw, ++frames;
  }
  report(state, ws_total, tcp_total, frames);
}

void BM_FrameSocketH264_1080p(benchmark::State& state) {
  static const auto units = encoded_units(60);
  frame_socket_rows(state, [&](frame_ws::LatestRemoteFrameStore& store, std::uint32_t seq) {
    const Bytes& unit = units[(seq - 1) % units.size()];
    store.store_h264({std::make_shared<const Bytes>(unit), kW, kH, seq, 0, (seq - 1) % units.size() == 0, false});
    return unit.size() + 20;
  });
}
BENCHMARK(BM_FrameSocketH264_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(600));

void BM_FrameSocketRgba_1080p(benchmark::State& state) {
  const auto px = std::make_shared<const Bytes>(picture(1));
  frame_socket_rows(state, [&](frame_ws::LatestRemoteFrameStore& store, std::uint32_t seq) {
    store.store({px, kW, kH, seq, 0});
    return px->size() + 12;
  });
}
BENCHMARK(BM_FrameSocketRgba_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(120));

// ---- the hub: one encode for several viewers ----------------------------------------

class BenchSource : public video::StreamSource {
 public:
  std::mutex mu;
  std::optional<video::CapturedFrame> frame;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override {
    std::lock_guard l(mu);
    return frame ? std::optional(frame->seq) : std::nullopt;
  }
  std::optional<video::CapturedFrame> latest_rgba_frame(std::string_view) override {
    std::lock_guard l(mu);
    return frame;
  }
  std::shared_ptr<Notifier> frame_notify(std::string_view) override { return notifier; }
  std::optional<std::uint16_t> last_capture_tenths_ms(std::string_view) override { return std::nullopt; }
  void wake_capture(std::string_view, std::uint32_t) override {}
  void request_h264_keyframe(std::string_view) override {}
  void set_h264_bitrate(std::string_view, std::uint32_t) override {}
  void set_h264_fps(std::string_view, std::uint32_t) override {}
  void set_h264_max_height(std::string_view, std::uint32_t) override {}
  void set_preferred_stream_h264(std::string_view, bool) override {}
  void set_preferred_stream_hevc(std::string_view, bool) override {}
};

void BM_HubCaptureToAllViewers_1080p(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  auto rt = std::move(*Runtime::create(2));
  Runtime::Enter enter(rt.get());
  auto source = std::make_shared<BenchSource>();
  std::vector<std::shared_ptr<const Bytes>> pics;
  for (int i = 0; i < 8; ++i) pics.push_back(std::make_shared<const Bytes>(picture(i)));
  video::StreamHubRegistry hubs;
  auto hub = hubs.for_backend(source);
  std::uint32_t seq = 1;
  {
    std::lock_guard l(source->mu);
    source->frame = video::CapturedFrame{kW, kH, seq, 0, pics[0]};
  }
  video::SharedSubscriberPrefs p;
  p.fps = 144;
  p.bitrate = 12'000'000;
  p.wants_h264 = p.uses_shared_encoder = true;
  std::vector<std::string> ids;
  std::vector<std::uint32_t> last(static_cast<std::size_t>(viewers), 0);
  for (int v = 0; v < viewers; ++v) ids.push_back("v" + std::to_string(v)), hub->sync_subscriber(ids.back(), "t", p, false);
  for (auto _ : state) {
    const auto t = Clock::now();
    int done = 0;
    std::vector<bool> have(static_cast<std::size_t>(viewers), false);
    while (done < viewers && Clock::now() - t < std::chrono::seconds(5)) {
      for (int v = 0; v < viewers; ++v) {
        if (have[v]) continue;
        if (auto u = hub->take_shared_frame(ids[v], "t", last[v])) {
          last[v] = u->out_seq;
          hub->mark_shared_frame_sent(ids[v], "t", u->out_seq);
          have[v] = true;
          ++done;
        }
      }
      if (done < viewers) std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    {
      std::lock_guard l(source->mu);
      source->frame = video::CapturedFrame{kW, kH, ++seq, 0, pics[seq % pics.size()]};
    }
    source->notifier->notify();
  }
  for (const auto& id : ids) hub->remove_session(id);
  state.counters["viewers"] = viewers;
}
BENCHMARK(BM_HubCaptureToAllViewers_1080p)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(120));


// ---- the whole road: host capture to the page ---------------------------------------
// A host over the tests' fake device backend captures 1080p pictures 60 times a second;
// our controller, its frame store and the frame socket carry them to an acknowledging
// page (see whole_road.hpp), against raw loopback TCP of the page's bytes.

void BM_WholeRoadH264_1080p(benchmark::State& state) {
  bench::fake_backend_road_rows(state, kW, kH, true, "host-road-h264");
  if (state.counters.count("p95_added_ms")) summary().p95_added_ms = state.counters["p95_added_ms"].value;
}
BENCHMARK(BM_WholeRoadH264_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(600));

void BM_WholeRoadRgba_1080p(benchmark::State& state) { bench::fake_backend_road_rows(state, kW, kH, false, "host-road-rgba"); }
BENCHMARK(BM_WholeRoadRgba_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(300));

}  // namespace

int main(int argc, char** argv) {
  if (!tavo::bench::initialize(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Summary& s = summary();
  if (s.p95_added_ms > 0 && s.encode_ms > 0) {
    std::printf("\nWhole H.264 road at 1080p: added latency %.1f ms at the 95th percentile; x264 alone takes %.1f ms "
                "per frame in this run (%.0f%% of it)\n",
                s.p95_added_ms, s.encode_ms, 100.0 * s.encode_ms / s.p95_added_ms);
  }
  return 0;
}
