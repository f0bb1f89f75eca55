// Connecting to a LAN host by address, from the page's command to the first picture in the
// controller's frame store: connect_remote_host with the PIN, then subscribe_remote_stream
// (H.264), until the store holds a unit. The reference is the sum of the two steps
// measured alone on the same host in the same run: the session's handshake (dial, sealed
// handshake, PIN proof, welcome) and one frame round trip on a fresh session (subscribe,
// the host encodes its first picture, the unit reaches the store).
//
// The host is this program's local host over a frame ring that a thread fills at 60
// pictures/s, listening on 10.88.0.1 inside a network namespace: an address that is no
// loopback address, so it serves the controller as any LAN viewer (x264). Rows alternate.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/agent_host/local_agent_host.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/commands/async_body.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/atomic_file.hpp"
#include "bench_support.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_producer.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "whole_road.hpp"

namespace {

using namespace tavo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The size of each published picture: 960 x 540 pixels at 4 bytes each, 2,073,600 bytes of RGBA.
constexpr std::uint32_t kW = 960, kH = 540;
// The host is given this PIN and both ways of connecting present it, so it must be the same in all
// three places.
constexpr const char* kPin = "246810";
constexpr const char* kHostIp = "10.88.0.1";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Until the session's store holds a unit or a picture (10 s at most).
bool wait_first_frame(remote::client::TrpRemoteClient& client) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  const auto store = client.media().frame_store();
  while (Clock::now() < end) {
    if (store->latest_seq()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Holds the host, the picture source and the controller that both benchmarks share. Set-up can
// stop half way, which leaves the later members null or empty, so the destructor and
// drop_controller_sessions have to cope with that.
struct Bench {
  // Empty when set-up succeeded. Each benchmark must look at it before using any other member.
  std::string error;
  // The random part keeps two runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("tavo-connect-bench-" + random_uuid_hex());
  std::unique_ptr<test::NetNs> ns;
  std::unique_ptr<test::NsRuntime> rt;
  std::shared_ptr<app::LocalAgentHostBackend> host;
  std::unique_ptr<platform::FrameRingProducer> producer;
  // Written by the destructor and read by the capture thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread capture;
  std::uint16_t port = 0;
  std::shared_ptr<app::RemoteAppState> controller;
  std::optional<app::commands::CommandDispatcher> dispatcher;

  Bench() {
    auto made = test::NetNs::create("vconn");
    if (auto* why = std::get_if<std::string>(&made)) {
      error = *why;
      return;
    }
    ns = std::move(std::get<0>(made));
    // ip answers with the error text, and an empty text means success. The address has to exist
    // before the listener can bind to it.
    if (auto e = ns->ip({"addr", "add", std::string(kHostIp) + "/32", "dev", "lo"}); !e.empty()) {
      error = e;
      return;
    }
    // Tied to the namespace, where kHostIp exists. The listener, the page's commands and the
    // direct connects all go through this runtime.
    rt = std::make_unique<test::NsRuntime>(*ns);
    platform::release_frame_ring();
    platform::set_app_group_container(dir / "app-group");
    app::LocalAgentHostConfig c;
    c.device_id = "bench-host-" + random_uuid_hex();
    c.device_name = "Bench Desktop";
    c.staging_dir = dir / "host" / "staging";
    c.home = dir / "host-home";
    c.discovery_port = 0;
    host = app::LocalAgentHostBackend::create(std::move(c));
    host->set_security_pin(kPin);
    host->set_security_options(std::nullopt, false, std::nullopt);
    auto file = platform::frame_ring_path();
    fs::create_directories(file->parent_path());
    auto opened = platform::FrameRingProducer::open(*file);
    if (!opened) {
      error = opened.error();
      return;
    }
    producer = std::move(*opened);
    // The four pictures are drawn once, before the loop, so each round only publishes. They are
    // used in turn (0, 1, 2, 3, 0, ...). The 16 ms sleep allows at most 1000 / 16 = 62.5 rounds a
    // second, and the time spent publishing lowers that.
    capture = std::thread([this] {
      std::vector<bench::RoadBytes> pics;
      for (int i = 0; i < 4; ++i) pics.push_back(bench::road_picture(kW, kH, i));
      for (std::uint32_t n = 0; !stop.load(); ++n) {
        producer->beat();
        (void)producer->publish_raw_rgba(kW, kH, pics[n % pics.size()]);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      }
    });
    // Asks for port 0, so the system picks a free one. The port returned is the one both connect
    // paths dial, and 0 coming back means that listening failed.
    rt->with_current([&] { port = host->start_lan_listener(0, kHostIp); });
    if (port == 0) {
      error = "the host could not listen";
      return;
    }
    app::RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    // Gives the controller side a home of its own, apart from the host's, although both live in
    // this process.
    o.adjust_agent_host = [this](app::LocalAgentHostConfig& cc) {
      cc.home = dir / "controller-home";
      cc.discovery_port = 0;
    };
    controller = app::RemoteAppState::build(dir / "controller", std::move(o));
    auto handles = std::make_shared<app::commands::CommandHandles>();
    // The state goes into the handles before the dispatcher is built on them, so the first command
    // already finds the controller.
    handles->set_state(controller);
    dispatcher.emplace(handles, app::commands::built_sync_bodies(), app::commands::built_async_bodies());
  }

  // The order matters: sessions end and the listener stops while the host and the runtime still
  // exist, and the capture thread is joined before its producer is destroyed, because the thread
  // uses that pointer without a check. joinable() covers a set-up that failed before the thread
  // started. The directory goes last, and the error code keeps a failed removal from throwing out
  // of the destructor.
  ~Bench() {
    drop_controller_sessions();
    if (host) host->stop_lan_listener();
    stop = true;
    if (capture.joinable()) capture.join();
    producer.reset();
    host.reset();
    controller.reset();
    rt.reset();
    platform::release_frame_ring();
    platform::set_app_group_container(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void drop_controller_sessions() {
    if (!controller) return;
    // take_all empties the registry as it hands the clients over, so a later lookup can't find a
    // session that is being closed.
    for (const auto& c : controller->clients->take_all()) c->disconnect();
  }

  // The host has let the last controller go, so each connect is a first one.
  void settle() {
    // Waits at most 500 x 2 ms = 1 second, then goes on even if a controller is still counted.
    for (int i = 0; i < 500 && host->active_controller_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Runs one page command on the namespace runtime and waits for its answer as text. Failures come
  // back as text too, so the caller has to look at the answer.
  std::string command(std::string_view name, const std::string& payload) {
    return test::answer_text(test::run_async_command(*dispatcher, name, payload, rt->runtime().executor()));
  }

  std::shared_ptr<remote::client::TrpRemoteClient> stored(const std::string& host_id) {
    return controller->clients->find(host_id);
  }

  // The page's road: milliseconds from the connect command to the first unit in the store.
  Result<double> through_commands() {
    const std::string addr = std::string(kHostIp) + ":" + std::to_string(port);
    const auto t0 = Clock::now();
    const std::string view =
        command("connect_remote_host", R"({"addr":")" + addr + R"(","securityPin":")" + kPin + R"(","remember":false})");
    if (view.starts_with("ERR")) return fail(view);
    // The host's id comes from the connect answer. The subscription and the client lookup both use
    // it as their key.
    const std::string host_id = std::string(boost::json::parse(view).at("host_id").as_string());
    const std::string sub = command("subscribe_remote_stream",
                                    R"({"hostId":")" + host_id + R"(","targetId":"primary","preferH264":true})");
    // A subscription that worked answers with JSON null; any other answer is passed on as the
    // error.
    if (sub != "null") return fail(sub);
    auto client = stored(host_id);
    if (!client || !wait_first_frame(*client)) return fail("no first frame");
    // Taken before the sessions are dropped, so closing them is not part of the figure.
    const double ms = ms_since(t0);
    drop_controller_sessions();
    return ms;
  }

  // The two steps alone: the handshake, then one frame round trip on that fresh session.
  Result<std::pair<double, double>> steps_alone() {
    remote::client::ConnectRequest req;
    // The same controller object as the page's road uses, but the client is held here directly and
    // no command or JSON is involved.
    req.controller = controller->controller;
    req.address = std::string(kHostIp) + ":" + std::to_string(port);
    req.client_name = "Bench Phone";
    req.client_platform = "ios";
    req.secret.emplace(kPin);
    const auto t0 = Clock::now();
    auto connected = rt->run(remote::client::TrpRemoteClient::connect_with_account(std::move(req)));
    if (!connected) return fail(connected.error());
    const double handshake = ms_since(t0);
    auto client = *connected;
    // A second clock starts once the session is up, so the handshake and the frame round trip
    // don't overlap and can be added.
    const auto t1 = Clock::now();
    // H.264 is the one codec offered, to match the preferH264 of the page's road.
    auto sub = rt->run(remote::client::subscribe_stream_with_codecs(
        *client, "primary", 90, {proto::records::VideoFrameCodec::H264AnnexB}));
    if (!sub) return fail(sub.error());
    if (!wait_first_frame(*client)) return fail("no first frame");
    const double frame = ms_since(t1);
    client->disconnect();
    return std::pair{handshake, frame};
  }
};

// Built on first use and shared by both benchmarks, so their rows meet the same host. A failed
// set-up is not tried again: each benchmark then reports the stored error.
Bench& rig() {
  static Bench b;
  return b;
}

void BM_ConnectPinToFirstFrame(benchmark::State& state) {
  Bench& b = rig();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    // Outside the measured time: with manual timing only the value given to SetIterationTime
    // counts.
    b.settle();
    auto ms = b.through_commands();
    if (!ms) return state.SkipWithError(ms.error().c_str());
    state.SetIterationTime(*ms / 1000.0);
  }
  // A rate turned upside down: iterations over time, inverted, gives the mean seconds per connect.
  // Twenty connects that took 1.0 s together give 0.05.
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConnectPinToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(20))->Repetitions(tavo::bench::repetitions(3));

void BM_HandshakePlusOneFrameAlone(benchmark::State& state) {
  Bench& b = rig();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  double handshake = 0, frame = 0;
  for (auto _ : state) {
    b.settle();
    auto steps = b.steps_alone();
    if (!steps) return state.SkipWithError(steps.error().c_str());
    // Summed over all iterations and divided by their number below, so the two counters are means
    // in milliseconds.
    handshake += steps->first;
    frame += steps->second;
    // The two steps count as one iteration, which makes "seconds" here comparable with the page's
    // road.
    state.SetIterationTime((steps->first + steps->second) / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["handshake_ms"] = handshake / n;
  state.counters["frame_ms"] = frame / n;
  state.counters["seconds"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandshakePlusOneFrameAlone)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(tavo::bench::iterations(20))->Repetitions(tavo::bench::repetitions(3));

void print_figures(const bench::BestRunReporter& r) {
  const double ours = r.least("BM_ConnectPinToFirstFrame", "seconds");
  const double alone = r.least("BM_HandshakePlusOneFrameAlone", "seconds");
  // A benchmark that was filtered out or failed leaves no usable figure. Nothing is printed then,
  // which also keeps the ratio from dividing by zero.
  if (ours <= 0 || alone <= 0) return;
  // The ratio shows what the page's road costs beyond its two steps: 30 ms against 25 ms gives
  // 1.20.
  std::printf("\nconnect by address with the PIN to the first unit in the frame store: %.1f ms; handshake + one frame"
              " round trip alone: %.1f ms (best repetition each); ratio %.2f\n",
              ours * 1000.0, alone * 1000.0, ours / alone);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
