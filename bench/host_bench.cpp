// The host server's two costs that a user feels:
//  - handshakes per second on loopback, controller and host in one process (dial, upgrade,
//    E2EE handshake, signed hello with a channel-bound PIN, signed welcome), against the
//    cryptography of the same handshakes alone (the limit). Goal: at least 60 %.
//  - the media pump's 1080p raw frames per second through the writer's sealing into a
//    WebSocket that discards what it is given, against sealing the same frames alone (the
//    limit). Goal: at least 90 %.
//  - how long a trivial job waits for the blocking pool while eight `sleep` commands run,
//    as the host runs them (on the runtime) and as each holding a pool thread would, against
//    the same job on an idle pool (the limit).
// Each group runs interleaved; the best repetition of each counts.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <thread>

#include "base/blocking.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/server/command_exec.hpp"
#include "remote/server/listener.hpp"
#include "remote/server/media_pump.hpp"
#include "remote/server/writer.hpp"
#include "remote/net/socket_stream.hpp"
#include "support/host_fake_backend.hpp"
#include "support/scripted_client_controller.hpp"
#include "support/test_peer_role.hpp"
#include "base/use_nothrow.hpp"

namespace {

namespace asio = boost::asio;
namespace srv = tavo::remote::server;
namespace e2ee = tavo::remote::e2ee;
namespace ws = tavo::remote::ws;
namespace net = tavo::remote::net;
using namespace std::chrono_literals;

constexpr int kRepetitions = 5;
constexpr char kPin[] = "246810";

tavo::Runtime& runtime() {
  static auto rt = std::move(*tavo::Runtime::create(2, "tavo-bench-rt"));
  return *rt;
}

const e2ee::ControllerIdentityKeypair& controller_identity() {
  static const auto id = *e2ee::ControllerIdentityKeypair::generate_ephemeral();
  return id;
}

// ---- handshakes ---------------------------------------------------------------------

// CPU time of the whole process (every thread), in microseconds: on a busy machine a
// handshake's wall time says more about the scheduler than about the handshake.
double process_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Counts the process's CPU time over a benchmark's iterations.
class CpuPerHandshake {
 public:
  CpuPerHandshake() : start_(process_cpu_us()) {}
  void report(benchmark::State& state) const {
    state.counters["cpu_us_per_handshake"] =
        (process_cpu_us() - start_) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  }

 private:
  double start_;
};

std::uint16_t host_port() {
  static const std::uint16_t port = []() -> std::uint16_t {
    auto backend = std::make_shared<tavo::test::FakeHostBackend>();
    backend->pin = kPin;
    srv::HostServerOptions options;
    options.bind_udp = false;  // TCP alone: the fast path is not part of a handshake
    tavo::Runtime::Enter enter(&runtime());
    static auto stop = std::make_shared<tavo::WatchFlag>();
    auto port = srv::spawn_trp_host_server("127.0.0.1", 0, backend, stop, options);
    return port ? *port : 0;
  }();
  return port;
}

// A plain loopback connect and the upgrade, without the dialer's interface and race
// machinery: what is measured is the host, not the controller's path finding.
asio::awaitable<std::optional<tavo::test::ScriptedController>> lean_open(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                       tavo::use_nothrow);
  if (ec) co_return std::nullopt;
  s.set_option(asio::ip::tcp::no_delay(true));
  static constexpr std::string_view kRequest =
      "GET /trp HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kRequest), tavo::use_nothrow);
  if (wec) co_return std::nullopt;
  std::string head;
  auto [rec, rn] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   tavo::use_nothrow);
  if (rec || !head.starts_with("HTTP/1.1 101")) co_return std::nullopt;
  const std::vector<std::uint8_t> rest(head.begin() + static_cast<std::ptrdiff_t>(rn), head.end());
  auto c = tavo::test::ScriptedController::over(std::make_shared<ws::WsConnection>(
      net::make_tcp_stream(std::move(s), tavo::test::test_peer_role()), true, ws::WsLimits{}, rest));
  if (!co_await c.handshake()) co_return std::nullopt;
  co_return c;
}

asio::awaitable<bool> one_handshake(std::uint16_t port) {
  auto c = co_await lean_open(port);
  if (!c) co_return false;
  tavo::test::HelloOptions o;
  o.pin = kPin;
  o.identity = &controller_identity();
  if (!co_await c->send_request(c->hello(o))) co_return false;
  auto said = co_await c->next_event();
  const auto* w = said.as<tavo::proto::messages::evt::Welcome>();
  co_return w && w->host_identity_pubkey_hex && w->host_transcript_sig_hex &&
      e2ee::verify_host_transcript_signature(*w->host_identity_pubkey_hex, c->transcript(), *w->host_transcript_sig_hex);
}

void host_handshakes(benchmark::State& state) {
  const std::uint16_t port = host_port();
  if (port == 0) return state.SkipWithError("the host did not bind");
  const CpuPerHandshake cpu;
  for (auto _ : state) {
    if (!runtime().block_on(one_handshake(port))) return state.SkipWithError("a handshake failed");
  }
  cpu.report(state);
  state.counters["handshakes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                               benchmark::Counter::kIsRate);
}

// The same cryptography without sockets: both ephemeral keys and the agreement, the key
// schedule on both sides, the controller's signature and its check, the PIN binding and
// its check, the host's welcome signature and its check.
void raw_handshake_crypto(benchmark::State& state) {
  const auto host_key = *e2ee::HostIdentityKeypair::generate_ephemeral();
  const CpuPerHandshake cpu;
  for (auto _ : state) {
    auto client = *e2ee::E2eeClientHandshake::start();
    auto host = e2ee::accept_client_e2ee_init(client.init_frame());
    auto keys = std::move(client).finish(host->reply);
    if (!host || !keys) return state.SkipWithError("handshake failed");
    const auto& t = keys->transcript_id;
    const auto sig = *controller_identity().sign_transcript(t, "controller-test-1");
    const bool controller_ok =
        e2ee::verify_controller_transcript_signature(controller_identity().pubkey_hex(), t, "controller-test-1", sig);
    const auto binding = e2ee::compute_pin_channel_binding(t, kPin);
    const bool pin_ok = e2ee::verify_exact_pin_channel_binding(host->keys.transcript_id, binding, kPin);
    const auto welcome_sig = *host_key.sign_transcript(host->keys.transcript_id);
    const bool host_ok = e2ee::verify_host_transcript_signature(host_key.pubkey_hex(), t, welcome_sig);
    if (!controller_ok || !pin_ok || !host_ok) return state.SkipWithError("a check failed");
  }
  cpu.report(state);
  state.counters["handshakes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                               benchmark::Counter::kIsRate);
}

// ---- media --------------------------------------------------------------------------

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

const tavo::remote::server::SharedBytes& full_hd_pixels() {
  static const auto pixels = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{kWidth} * kHeight * 4, 0x5A);
  return pixels;
}

// A device that shows a new 1080p picture at every look, from one buffer.
class FullHdDevice final : public tavo::test::FakeHostBackend {
 public:
  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override { return ++seq_; }
  std::optional<tavo::remote::video::CapturedFrame> latest_rgba_frame(std::string_view) override {
    return tavo::remote::video::CapturedFrame{kWidth, kHeight, seq_.load(), 0, full_hd_pixels()};
  }

 private:
  std::atomic<std::uint32_t> seq_{0};
};

// A WebSocket byte stream that takes everything and keeps nothing.
class NullSink final : public net::ByteTransport {
 public:
  explicit NullSink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  net::WsStreamKind kind() const override { return net::WsStreamKind::tcp; }
  asio::any_io_executor executor() override { return ex_; }
  asio::awaitable<net::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<net::IoResult<void>> write_all(std::span<const std::uint8_t> a,
                                                std::span<const std::uint8_t> b) override {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    co_return net::IoResult<void>{};
  }
  asio::awaitable<net::IoResult<void>> flush() override { co_return net::IoResult<void>{}; }
  asio::awaitable<net::IoResult<void>> shutdown() override { co_return net::IoResult<void>{}; }
  void abort() noexcept override {}

 private:
  asio::any_io_executor ex_;
};

// Runs `frames` frames from the pump through the writer; the time it took.
asio::awaitable<std::chrono::nanoseconds> pump_frames(int frames) {
  auto strand = co_await asio::this_coro::executor;
  auto pump_waker = tavo::Waker::create(strand);
  auto writer_waker = tavo::Waker::create(strand);
  srv::SessionWriterIo io;
  io.conn = std::make_shared<ws::WsConnection>(
      net::WsStream(std::make_unique<NullSink>(strand), tavo::test::test_peer_role()), false);
  io.waker = writer_waker;
  io.control = std::make_shared<srv::ControlQueue>(writer_waker);
  io.video = std::make_shared<srv::VideoQueue>(writer_waker, srv::kVideoQueueCapacity);
  io.flush = std::make_shared<srv::FlushQueue>(pump_waker);
  auto hs = *e2ee::E2eeClientHandshake::start();
  auto accepted = *e2ee::accept_client_e2ee_init(hs.init_frame());
  io.control->push(srv::ServerCtrlOutbound{srv::ServerCtrlOutbound::E2eeReady{accepted.reply, std::move(accepted.keys.h2c)}});

  srv::MediaPumpLinks links;
  links.session_id = "trps_bench";
  links.frames = std::make_shared<FullHdDevice>();
  links.control = io.control;
  links.video = io.video;
  links.waker = pump_waker;
  links.strand = strand;
  links.profile = [] { return tavo::proto::records::DynamicNetworkProfile{}; };
  links.lan = true;
  links.loopback = true;  // the raw path: no encoder between the device and the writer
  srv::MediaPump pump(std::move(links));
  srv::StreamSlots slots;
  slots.target = "screen-1";
  slots.requested_fps = 144;
  auto flush = io.flush;
  auto control = io.control;
  asio::co_spawn(strand, srv::run_session_writer(std::move(io)), asio::detached);

  // The pump's clock moves one frame interval per frame, so pacing never holds it back.
  auto now = tavo::remote::server::SteadyClock::now();
  pump.restart(slots, true, now);
  const auto started = std::chrono::steady_clock::now();
  int flushed = 0;
  while (flushed < frames) {
    now += 7ms;
    (void)pump.pass(now);
    co_await asio::post(strand, asio::use_awaitable);  // the writer's turn
    while (flush->try_pop()) ++flushed;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  pump.end();
  control->close();
  co_return took;
}

void media_pump_1080p(benchmark::State& state) {
  constexpr int kFrames = 120;
  auto strand = asio::make_strand(runtime().executor());
  for (auto _ : state) {
    auto done = asio::co_spawn(strand, pump_frames(kFrames), asio::use_future);
    state.SetIterationTime(std::chrono::duration<double>(done.get()).count());
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}

// Sealing the same packets alone: the limit of the pump.
void seal_1080p(benchmark::State& state) {
  auto hs = *e2ee::E2eeClientHandshake::start();
  auto accepted = *e2ee::accept_client_e2ee_init(hs.init_frame());
  auto cipher = std::move(accepted.keys.h2c);
  const auto packet =
      *srv::raw_rgba_packet(tavo::remote::video::CapturedFrame{kWidth, kHeight, 1, 0, full_hd_pixels()});
  std::vector<std::uint8_t> sealed;
  sealed.reserve(packet.size() + 32);
  for (auto _ : state) {
    if (!cipher.seal_into(e2ee::kRecordKindBinary, packet, sealed)) return state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- the blocking pool while commands run ---------------------------------------------

constexpr int kCommands = 8;

enum class Commands { none, holding_threads, on_runtime };

// Starts the commands; what ends each of them once it has been reaped.
std::vector<std::future<void>> start_sleepers(Commands how, std::span<srv::SessionCommands> sessions) {
  tavo::proto::messages::req::ExecCommand sleeper;
  sleeper.target_id = "host";
  sleeper.command = "sleep";
  sleeper.args = {"1"};
  std::vector<std::future<void>> running;
  for (int i = 0; i < kCommands && how != Commands::none; ++i) {
    if (how == Commands::holding_threads) {
      auto task = std::make_shared<std::packaged_task<void()>>([sleeper] { (void)srv::run_exec_command(sleeper); });
      running.push_back(task->get_future());
      asio::post(runtime().blocking_pool(), [task] { (*task)(); });
      continue;
    }
    auto slot = sessions[static_cast<std::size_t>(i) / srv::SessionCommands::kMaxRunning].try_take();
    if (!slot) break;
    auto run = [](tavo::proto::messages::req::ExecCommand r, srv::SessionCommands::Slot s) -> asio::awaitable<void> {
      (void)co_await srv::exec_command(std::move(r), {}, std::move(s));
    };
    running.push_back(asio::co_spawn(runtime().executor(), run(sleeper, std::move(*slot)), asio::use_future));
  }
  return running;
}

void trivial_job_latency(benchmark::State& state, Commands how) {
  double total_ms = 0;
  for (auto _ : state) {
    std::array<srv::SessionCommands, kCommands / srv::SessionCommands::kMaxRunning> sessions;
    auto running = start_sleepers(how, sessions);
    std::this_thread::sleep_for(100ms);  // every command has started
    const auto started = std::chrono::steady_clock::now();
    const int got = runtime().block_on(tavo::run_blocking([] { return 1; }));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(got);
    state.SetIterationTime(took.count());
    total_ms += took.count() * 1e3;
    for (auto& s : sessions) s.end_session();
    for (auto& r : running) r.wait();
  }
  state.counters["job_ms"] = total_ms / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("handshake/raw_crypto", raw_handshake_crypto)->UseRealTime()
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("handshake/host_loopback", host_handshakes)->UseRealTime()
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("media_1080p/seal_alone", seal_1080p)->UseRealTime()
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("media_1080p/pump_writer", media_pump_1080p)
      ->UseManualTime()
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("blocking_job/idle_pool", trivial_job_latency, Commands::none)
      ->UseManualTime()
      ->Iterations(tavo::bench::iterations(20))
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("blocking_job/8_commands_on_runtime", trivial_job_latency, Commands::on_runtime)
      ->UseManualTime()
      ->Iterations(tavo::bench::iterations(20))
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  benchmark::RegisterBenchmark("blocking_job/8_commands_holding_threads", trivial_job_latency,
                               Commands::holding_threads)
      ->UseManualTime()
      ->Iterations(tavo::bench::iterations(2))
      ->Repetitions(tavo::bench::repetitions(kRepetitions));
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter([](const auto& r) {
    const double raw_hs = r.best("handshake/raw_crypto", "handshakes_per_second");
    const double host_hs = r.best("handshake/host_loopback", "handshakes_per_second");
    const double seal = r.best("media_1080p/seal_alone", "frames_per_second");
    const double pump = r.best("media_1080p/pump_writer", "frames_per_second");
    std::printf("\nHost server (best of %d):\n", kRepetitions);
    if (raw_hs > 0)
      std::printf("  handshakes/s: host on loopback %.0f, crypto alone %.0f, ratio %.3f (goal 0.60)\n", host_hs,
                  raw_hs, host_hs / raw_hs);
    const double raw_cpu = r.least("handshake/raw_crypto", "cpu_us_per_handshake");
    const double host_cpu = r.least("handshake/host_loopback", "cpu_us_per_handshake");
    if (host_cpu > 0)
      std::printf("  CPU per handshake (all threads): host on loopback %.0f us, crypto alone %.0f us, ratio %.3f\n",
                  host_cpu, raw_cpu, raw_cpu / host_cpu);
    if (seal > 0)
      std::printf("  1080p frames/s: pump and writer %.1f, sealing alone %.1f, ratio %.3f (goal 0.90)\n", pump, seal,
                  pump / seal);
    const double idle = r.least("blocking_job/idle_pool", "job_ms");
    const double on_runtime = r.least("blocking_job/8_commands_on_runtime", "job_ms");
    const double holding = r.least("blocking_job/8_commands_holding_threads", "job_ms");
    if (idle > 0)
      std::printf("  trivial blocking job, ms while 8 commands run: on the runtime %.3f, holding pool threads %.1f, "
                  "idle pool %.3f, ratios %.2f and %.0f\n",
                  on_runtime, holding, idle, on_runtime / idle, holding / idle);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
