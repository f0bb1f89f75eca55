// The agent's road to a host of ours on loopback, end to end, in one run, over a 960 x 540
// screen that the broadcast ring carries, published 50 times a second:
// - `tavo_screen_capture` posted to the gateway of an app-bound engine whose agent holds a
//   session to the host, the same line through the standard-input bridge forwarding to that
//   gateway, and `capture_snapshot_png_ex` on that very session (goal: the gateway at least
//   85% of its captures per second);
// - `tavo_connect` and the first capture, through the gateway and through the bridge, each
//   from a host that let its last controller go (the disconnect is not timed);
// - a bare HTTP round trip on loopback (a connection, a request, a fixed answer): the floor
//   under every gateway call.
// Rows alternate; medians over every sample, the best repetition for the ratio.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/agent_host/local_agent_host.hpp"
#include "app/commands/pin_host.hpp"
#include "app/mcp/gateway.hpp"
#include "app/agent/backend_host.hpp"
#include "app/mcp/token_files.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "bridge_pipes.hpp"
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

// The figures heading prints these two as 5 x 40, and main registers every row with them, so a
// full run times 200 calls a row.
constexpr int kRepetitions = 5;
constexpr int kIterations = 40;
constexpr const char* kPin = "246810";
constexpr const char* kHostId = "bench-capture-host";
constexpr std::uint32_t kW = 960, kH = 540;

// Clock is steady_clock, so a change of the wall clock during a run cannot bend a sample.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// `more` is spliced in right after the host id, still inside `arguments`, so it must be empty or
// start with a comma. With kCaptureArgs the object becomes
// {"host_id":"bench-capture-host","max_edge":960}; the three closing braces then end arguments,
// params and the request.
std::string call_line(const std::string& tool, const std::string& more) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{"host_id":")" +
         kHostId + "\"" + more + "}}}";
}

// Empty for a reply without an error, else the reply.
std::string refusal(int status, std::string_view answer) {
  // A failed tool reports `isError` inside a normal result, while a rejected request carries a
  // JSON-RPC `error` object, so both are looked for, even under status 200. The search is for the
  // compact spelling: a space after a colon would not match. The answer is cut to 400 characters
  // to keep the skip message readable.
  if (status != 200 || answer.find(R"("isError":true)") != std::string_view::npos ||
      answer.find(R"("error":{)") != std::string_view::npos) {
    return "refused: " + std::string(answer.substr(0, 400));
  }
  return {};
}

// An HTTP server that does nothing but answer: one request per connection, a fixed reply.
class BareHttpServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into `where`. If
  // any step fails, port_ stays 0 and no thread starts; Rig turns that 0 into its ready_error.
  BareHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
      return;
    }
    port_ = ntohs(where.sin_port);
    server_ = std::thread([this] {
      constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                          "Connection: close\r\n\r\n{}";
      // Connections are served one after another on this single thread. The loop ends when accept4
      // fails, which is how the destructor stops it.
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string head;
        char chunk[4096];
        // A header block may arrive in several reads, so the text is gathered until the blank line
        // that ends it. A body is not waited for, so this suits requests without one, such as the
        // GET of bench_bare_http.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(fd, chunk, sizeof chunk);
          if (n <= 0) break;
          head.append(chunk, static_cast<std::size_t>(n));
        }
        (void)::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  // Shutting the listener down wakes a thread blocked in accept4, and the join waits for it to
  // leave. The descriptor is closed only after that, so the thread can't accept on a number the
  // process has already reused.
  ~BareHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread server_;
};

// The world shared by all rows: screen producer, host, agent, gateway, bridge and bare server.
// Members are destroyed in reverse order, so the temporary directories outlive the producer and
// the agent state that were opened in them; keep that in mind when moving a field.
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
  std::unique_ptr<bench::PipeBridge> bridge;
  BareHttpServer bare;
  std::string ready_error;

  // On an early return `host` and `bridge` stay null and ready_error says why. Each row looks at
  // ready_error before it touches anything else.
  Rig() {
    // The container is set first because frame_ring_path is asked for the ring's place right after
    // it.
    platform::set_app_group_container(ring_dir.path());
    if (const auto file = platform::frame_ring_path()) {
      std::filesystem::create_directories(file->parent_path());
      if (auto opened = platform::FrameRingProducer::open(*file)) producer = std::move(*opened);
    }
    if (!producer) {
      ready_error = "no frame ring";
      return;
    }
    // This thread keeps the screen alive for the whole run: a beat, a frame, then a 20 ms sleep,
    // so slightly under 50 frames a second once the work of publishing is added.
    beater = std::thread([this] {
      std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
      // Each pixel is its column XOR its row, cut to a byte and written to all four channels. Byte
      // 3860 belongs to pixel 965, column 5 of row 1, so it holds 5 ^ 1 = 4. The picture has
      // detail to encode but is the same in every frame.
      for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i / 4 % kW) ^ (i / 4 / kW));
      while (!stop.load()) {
        producer->beat();
        (void)producer->publish_raw_rgba(kW, kH, rgba);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Stopped by the thread that publishes, after its last frame, so no publish can follow it.
      producer->stop();
    });
    host = test::start_pin_host(*rt, kPin, std::string(kHostId));
    host->state->agent_host->set_terminal_and_mcp_options(
        {std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt});
    (void)remote::vault::save_mcp_local_policy(agent->data_dir, {true, false, false});
    // The bookmark ties kHostId to the host's address and PIN. The tool calls name only the id, so
    // this is where the agent can find the rest.
    agent->bookmarks.remember(
        remote::vault::SavedHostBookmark{kHostId, "Bench host", host->addr(), std::string(kPin), std::nullopt});
    auto engine = app::agent::create_gui_mcp_engine(app::agent::AppMcpBackendHost::app_bound(agent));
    {
      // The runtime is entered just for the start of the gateway, and the inner block ends that
      // before the set-up goes on.
      Runtime::Enter enter(rt.get());
      gateway_port = app::mcp::spawn_mcp_http_server(engine, agent->data_dir, 0);
    }
    token = app::mcp::resolve_or_create_mcp_token(agent->data_dir);
    // The running gateway keeps its switch; the stored one off makes a bridge that missed
    // the gateway refuse every line instead of answering with an engine of its own.
    (void)remote::vault::save_mcp_local_policy(agent->data_dir, {false, false, false});
    // Made last on purpose: by now the gateway is serving, its token exists and the stored policy
    // is off.
    bridge = std::make_unique<bench::PipeBridge>(agent->data_dir);
    if (bare.port() == 0) ready_error = "no bare HTTP server";
  }
  // Works for a half-built rig too: the thread may never have started and `host` may be null.
  ~Rig() {
    // The agent's session ends before the runtimes it runs on.
    if (session()) (void)call("tavo_disconnect", "");
    bridge.reset();
    // The flag must be set before the join, or the publishing loop would never end. The join must
    // come before the members go, since the thread uses `producer`.
    stop = true;
    if (beater.joinable()) beater.join();
    if (host) host->state->agent_host->stop_lan_listener();
    // The host's listener is already stopped here. The runtime goes by hand, ahead of `agent` and
    // `host`, which the reverse member order would have destroyed first.
    rt.reset();
    platform::set_app_group_container(std::nullopt);
  }

  // Empty when the gateway answered 200 without an error, else what it answered.
  std::string call(const std::string& tool, const std::string& more) const {
    // The body is built before the headers because Content-Length needs its size in bytes.
    const std::string body = call_line(tool, more);
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway_port) +
                                "\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    // A new client for every call, so each gateway sample pays for its own connection, as the bare
    // HTTP row does.
    bench::LoopbackClient client(gateway_port);
    // Starting from 0 makes an exchange that never sets a status count as refused.
    int status = 0;
    const std::string answer(client.exchange(request, &status));
    return refusal(status, answer);
  }
  // The same through the bridge.
  std::string bridged(const std::string& tool, const std::string& more) const {
    // The bridge's answer has no HTTP status, so 200 is passed in and only the text decides.
    return refusal(200, bridge->exchange(call_line(tool, more)));
  }

  // A client that is known but no longer connected gives null, so callers need a single test.
  std::shared_ptr<remote::client::TrpRemoteClient> session() {
    const auto client = agent->clients->find(kHostId);
    return client && client->is_connected() ? client : nullptr;
  }

  // Reuses a live session and otherwise connects through the gateway, also for the bridge row.
  // Rows call it ahead of their loop, so the connect is not timed.
  std::string connected() {
    if (session()) return {};
    return call("tavo_connect", "");
  }
  // Not connected, and the host has let the last controller go, so a connect is a first one.
  std::string disconnected() {
    if (session()) {
      if (auto refused = call("tavo_disconnect", ""); !refused.empty()) return refused;
    }
    // The tool's answer does not by itself show that the host has dropped its controller, so the
    // host's own count is polled every millisecond, for at most 5 seconds.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (host->state->agent_host->active_controller_count() > 0) {
      if (Clock::now() > end) return "the host kept a controller";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }
};

// Starts with a comma because call_line appends it after the host id. 960 is the longer edge of
// the screen; bench_bare_capture passes the same figure as kW, and the two must stay equal for the
// ratio to compare like with like.
constexpr const char* kCaptureArgs = R"(,"max_edge":960)";

// The clock is read first, so the bookkeeping stays out of the sample. The time goes two ways: to
// the benchmark state, which feeds the `seconds` counter, and to the pool under `row`, from which
// print_figures takes medians.
void record(benchmark::State& state, const std::string& row, Clock::time_point t0) {
  const double seconds = seconds_since(t0);
  state.SetIterationTime(seconds);
  bench::samples()[row].push_back(seconds);
}

// A rate divides the iterations by the measured time and the inversion flips it to seconds per
// iteration: 40 iterations in 2 s give 20 per second, stored as 0.05. The best-repetition ratio
// reads this counter, so smaller is better.
void finish(benchmark::State& state) {
  state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The flag picks the road; all else is the same code. The row string must match the name
// registered in main and the one read in print_figures.
template <bool kThroughBridge>
void bench_capture(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  // Needed in every run, since the connect rows share this rig and take its session down between
  // their samples.
  if (auto refused = r.connected(); !refused.empty()) return state.SkipWithError(refused.c_str());
  const std::string row = kThroughBridge ? "bridge/tavo_screen_capture" : "gateway/tavo_screen_capture";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto refused = kThroughBridge ? r.bridged("tavo_screen_capture", kCaptureArgs)
                                        : r.call("tavo_screen_capture", kCaptureArgs);
    if (!refused.empty()) return state.SkipWithError(refused.c_str());
    record(state, row, t0);
  }
  finish(state);
}

// Times a connect and the capture after it as one sample. The last iteration leaves the agent
// connected, so a capture row that follows finds a session ready.
template <bool kThroughBridge>
void bench_connect_and_capture(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  const std::string row = kThroughBridge ? "bridge/connect_and_capture" : "gateway/connect_and_capture";
  for (auto _ : state) {
    // Done before t0 in each iteration, so neither the disconnect nor the wait for the host is
    // counted.
    if (auto refused = r.disconnected(); !refused.empty()) return state.SkipWithError(refused.c_str());
    const auto t0 = Clock::now();
    // The empty second string means no argument beyond the host id. Both pairs deduce to two
    // `const char*`, which lets them share one braced list.
    for (const auto& [tool, args] : {std::pair{"tavo_connect", ""}, std::pair{"tavo_screen_capture", kCaptureArgs}}) {
      const auto refused = kThroughBridge ? r.bridged(tool, args) : r.call(tool, args);
      if (!refused.empty()) return state.SkipWithError(refused.c_str());
    }
    record(state, row, t0);
  }
  finish(state);
}

void bench_bare_capture(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  if (auto refused = r.connected(); !refused.empty()) return state.SkipWithError(refused.c_str());
  // Holding the shared pointer keeps the client alive across the loop, as the coroutine gets only
  // a reference to it.
  const auto client = r.session();
  if (!client) return state.SkipWithError("the agent holds no session");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The capture runs on the rig's runtime while this thread waits on the future, so the hop
    // between threads is part of the sample.
    auto done = boost::asio::co_spawn(boost::asio::make_strand(r.rt->executor()),
                                      remote::client::capture_snapshot_png_ex(*client, "primary", kW, std::nullopt, true),
                                      boost::asio::use_future);
    // The wait has a limit because get() alone would block for good if the host never answered.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return state.SkipWithError("no answer");
    auto png = done.get();
    if (!png) return state.SkipWithError(png.error().c_str());
    record(state, "client/capture_snapshot_png_ex", t0);
  }
  finish(state);
}

void bench_bare_http(benchmark::State& state) {
  auto& r = bench::world<Rig>();
  if (!r.ready_error.empty()) return state.SkipWithError(r.ready_error.c_str());
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.bare.port()) + "\r\n\r\n";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Built after t0, so opening the connection is part of the round trip.
    bench::LoopbackClient client(r.bare.port());
    int status = 0;
    // Must agree with kReply in BareHttpServer, whose two-byte body is {}.
    if (client.exchange(request, &status) != "{}" || status != 200) return state.SkipWithError("unexpected answer");
    record(state, "loopback/http_round_trip", t0);
  }
  finish(state);
}

void print_figures(const bench::BestRunReporter& r) {
  // Samples are in seconds; a median of 0.0125 prints as 12.5 ms.
  const auto ms = [](const std::string& row) { return 1e3 * bench::percentile(bench::samples()[row], 0.5); };
  std::printf("\nThe agent's road to a host on loopback, %ux%u screen, medians over every sample (%d x %d):\n", kW, kH,
              kRepetitions, kIterations);
  std::printf("  connect + first capture: through the gateway %.1f ms, through the bridge %.1f ms\n",
              ms("gateway/connect_and_capture"), ms("bridge/connect_and_capture"));
  std::printf("  capture: through the gateway %.1f ms, through the bridge %.1f ms, "
              "capture_snapshot_png_ex on the session %.1f ms\n",
              ms("gateway/tavo_screen_capture"), ms("bridge/tavo_screen_capture"), ms("client/capture_snapshot_png_ex"));
  std::printf("  a bare HTTP round trip on loopback %.3f ms\n", ms("loopback/http_round_trip"));
  const double gateway = r.least("gateway/tavo_screen_capture", "seconds");
  const double bare = r.least("client/capture_snapshot_png_ex", "seconds");
  // Without a positive figure for both rows, say when a filter left one out, the last line is
  // skipped, as it divides by both.
  if (gateway <= 0 || bare <= 0) return;
  // The values are seconds per capture, so the ratio of rates is bare over gateway: 10 ms against
  // 9 ms is 100/s against 111.1/s, or 90%.
  std::printf("  best repetitions: tavo_screen_capture through the gateway %.1f/s, capture_snapshot_png_ex %.1f/s: "
              "%.0f%% of its rate (goal >= 85%%)\n",
              1 / gateway, 1 / bare, 100.0 * bare / gateway);
}

}  // namespace

// The names given here are the keys that print_figures looks up; a renamed row must change in both
// places and in the bench that records it.
int main(int argc, char** argv) {
  tavo::bench::register_manual_ms({
                                      {"gateway/tavo_screen_capture", &bench_capture<false>},
                                      {"bridge/tavo_screen_capture", &bench_capture<true>},
                                      {"client/capture_snapshot_png_ex", &bench_bare_capture},
                                      {"gateway/connect_and_capture", &bench_connect_and_capture<false>},
                                      {"bridge/connect_and_capture", &bench_connect_and_capture<true>},
                                      {"loopback/http_round_trip", &bench_bare_http},
                                  },
                                  kIterations, kRepetitions);
  if (!bench::initialize_interleaved(argc, argv)) return 1;
  bench::BestRunReporter reporter(print_figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The rig is torn down while main still runs, so its threads and sockets are gone before static
  // objects are destroyed.
  bench::world_slot<Rig>().reset();
  return 0;
}
