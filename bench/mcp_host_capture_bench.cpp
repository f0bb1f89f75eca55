// The agent's capture on the host path, end to end through the MCP gateway, against the
// bare host request on the same session, in the same run: `tavo_screen_capture` posted to
// the gateway of an app-bound engine whose agent holds a session to a host of ours on
// loopback, against `capture_snapshot_png_ex` on that very session to the same host (goal:
// at least 85% of its captures per second). The host's screen is a 640 x 480 picture the
// broadcast ring carries, published 50 times a second. Rows alternate.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/agent_host/local_agent_host.hpp"
#include "app/commands/pin_host.hpp"
#include "app/mcp/gateway.hpp"
#include "app/mcp/host/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_producer.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/bookmarks.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tavo;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr int kIterations = 40;
constexpr const char* kPin = "246810";
constexpr const char* kHostId = "bench-capture-host";
constexpr std::uint32_t kW = 640, kH = 480;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Rig {
  test::TempDir ring_dir{"tavo-host-capture-ring"};
  std::unique_ptr<platform::FrameRingProducer> producer;
  std::atomic<bool> stop{false};
  std::thread beater;
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2, "bench-mcp-host-capture"));
  std::unique_ptr<test::PinHost> host;
  test::TempDir agent_dir{"tavo-mcp-host-capture-bench"};
  std::shared_ptr<app::RemoteAppState> agent = test::isolated_state(agent_dir.path());
  std::uint16_t gateway_port = 0;
  std::string token;
  std::string ready_error;

  Rig() {
    platform::set_app_group_container(ring_dir.path());
    if (const auto file = platform::frame_ring_path()) {
      std::filesystem::create_directories(file->parent_path());
      if (auto opened = platform::FrameRingProducer::open(*file)) producer = std::move(*opened);
    }
    if (!producer) {
      ready_error = "no frame ring";
      return;
    }
    beater = std::thread([this] {
      std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
      for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i / 4 % kW) ^ (i / 4 / kW));
      while (!stop.load()) {
        producer->beat();
        (void)producer->publish_raw_rgba(kW, kH, rgba);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      producer->stop();
    });
    host = test::start_pin_host(*rt, kPin, std::string(kHostId));
    host->state->agent_host->set_terminal_and_mcp_options(
        {std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt});
    (void)remote::vault::save_mcp_local_policy(agent->data_dir, {true, false, false});
    agent->bookmarks.remember(
        remote::vault::SavedHostBookmark{kHostId, "Bench host", host->addr(), std::string(kPin), std::nullopt});
    auto engine = app::mcp::create_gui_mcp_engine(app::mcp::AppMcpBackendHost::app_bound(agent));
    {
      Runtime::Enter enter(rt.get());
      gateway_port = app::mcp::spawn_mcp_http_server(engine, agent->data_dir, 0);
    }
    token = app::mcp::resolve_or_create_mcp_token(agent->data_dir);
    ready_error = call("tavo_connect", "");
  }
  ~Rig() {
    // The agent's session ends before the runtimes it runs on.
    if (ready_error.empty()) (void)call("tavo_disconnect", "");
    stop = true;
    if (beater.joinable()) beater.join();
    if (host) host->state->agent_host->stop_lan_listener();
    rt.reset();
    platform::set_app_group_container(std::nullopt);
  }

  // Empty when the gateway answered 200 without an error, else what it answered.
  std::string call(const std::string& tool, const std::string& more) const {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                             R"(","arguments":{"host_id":")" + kHostId + "\"" + more + "}}}";
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway_port) +
                                "\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    bench::LoopbackClient client(gateway_port);
    int status = 0;
    const std::string answer(client.exchange(request, &status));
    if (status != 200 || answer.find(R"("isError":true)") != std::string::npos) return "refused: " + answer.substr(0, 400);
    return {};
  }

  std::shared_ptr<remote::client::TrpRemoteClient> session() {
    return agent->clients->find(kHostId);
  }
};

void bench_gateway_capture(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (auto refused = r.call("tavo_screen_capture", R"(,"max_edge":640)"); !refused.empty()) {
      return state.SkipWithError(refused.c_str());
    }
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bench_bare_capture(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  const auto client = r.session();
  if (!client) return state.SkipWithError("the agent holds no session");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto done = boost::asio::co_spawn(boost::asio::make_strand(r.rt->executor()),
                                      remote::client::capture_snapshot_png_ex(*client, "primary", 640, std::nullopt, true),
                                      boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return state.SkipWithError("no answer");
    auto png = done.get();
    state.SetIterationTime(seconds_since(t0));
    if (!png) return state.SkipWithError(png.error().c_str());
  }
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void print_ratio(const bench::BestRunReporter& r) {
  const double gateway = r.least("gateway/tavo_screen_capture", "seconds");
  const double bare = r.least("client/capture_snapshot_png_ex", "seconds");
  if (gateway <= 0 || bare <= 0) return;
  std::printf("\nHost-path capture of a 640x480 screen, best of %d repetitions each:\n"
              "  tavo_screen_capture through the gateway %.1f/s, capture_snapshot_png_ex on the same session %.1f/s: "
              "%.0f%% of its rate (goal >= 85%%)\n",
              kRepetitions, 1 / gateway, 1 / bare, 100.0 * bare / gateway);
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] : {std::pair{"gateway/tavo_screen_capture", &bench_gateway_capture},
                          std::pair{"client/capture_snapshot_png_ex", &bench_bare_capture}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(tavo::bench::iterations(kIterations))
        ->Repetitions(tavo::bench::repetitions(kRepetitions));
  }
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::world_slot<Rig>().reset();
  return 0;
}
