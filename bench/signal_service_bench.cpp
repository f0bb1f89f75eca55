// The test signalling service holding N registered agents that heartbeat every 10 s: the
// memory each connection costs the service and the CPU it spends, with the service alone
// on one core.
//
//   signal_service_bench [N=2000] [WINDOW_SECONDS=60] [CORE=2] [wss|ws]
//
// The service runs as a process of its own under `taskset -c CORE` (this program started
// again with --serve); the agents are wss clients on Boost.Beast in this process, on the
// other cores ("ws": plain WebSocket, as behind a TLS-terminating proxy). Memory per connection is the service's resident set after all agents
// registered, less the one before the first connected, over N; CPU is the service's user
// and system time over the window, as a share of one core. Agents are spread over
// accounts of five devices, so each registration sends four directory snapshots.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/runtime.hpp"
#include "base/use_nothrow.hpp"
#include "bench_support.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace pc = tavo::proto::cloud;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Device i belongs to account i / 5, so devices 0 to 4 sign in as user0 and 5 to 9 as user1. When
// N is no multiple of five the last account has fewer devices: with N = 7, user1 holds two.
constexpr std::size_t kDevicesPerAccount = 5;
// Three things hang on this period: the beat of each agent, the span over which the agents' starts
// are spread, and the slack in their end time.
constexpr auto kHeartbeat = 10s;

// ---- the service process --------------------------------------------------------------

int serve(std::size_t n, const std::string& dir) {
  // The signals are blocked before the cloud is built because new threads inherit the mask.
  // SIGTERM then stays pending until sigwait takes it, instead of ending the process by its
  // default action.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  tavo::test::TestCloudOptions options;
  // All tokens are issued up front and used later, so they have to outlast the agents' staggered
  // starts.
  options.access_ttl = std::chrono::hours(24);
  tavo::test::TestCloud cloud(options);
  // The temporary stream closes at the end of this statement, so the certificate is complete on
  // disk before READY tells the parent to load it.
  std::ofstream(dir + "/ca.pem") << cloud.ca_pem();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string email = "user" + std::to_string(i / kDevicesPerAccount) + "@bench.test";
    if (i % kDevicesPerAccount == 0) cloud.add_account(email, "password", "User");
    const std::string id = "dev-" + std::to_string(i);
    // The parent splits this line at white space, so neither the id nor the token may contain any.
    std::cout << "DEVICE " << id << " " << cloud.sign_in_device(email, {id, "Device " + id}).access_token << "\n";
  }
  // endl flushes the DEVICE lines buffered before it too; the parent stops reading at READY, so
  // this line has to come last.
  std::cout << "READY " << cloud.https_port() << " " << cloud.plain_port() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

// ---- the agents -------------------------------------------------------------------------

struct Stats {
  // The agents write these from several runtime threads while run() reads them, hence the atomics.
  // A failing agent raises failed once, and one of the three narrower counters if it had not
  // registered yet. One that fails at a heartbeat raises failed alone and stays counted in
  // registered.
  std::atomic<std::size_t> registered{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> failed_connect{0};
  std::atomic<std::size_t> failed_upgrade{0};
  std::atomic<std::size_t> failed_register{0};
  std::atomic<std::uint64_t> acks{0};
  // Looked at between heartbeats only, so a sleeping agent notices it after its current wait.
  std::atomic<bool> stop{false};
};

std::string register_text(const std::string& id, const std::string& token) {
  pc::MeshDeviceRegistration r;
  r.device_id = id;
  r.display_name = "Device " + id;
  r.os_platform = "linux";
  r.node_kind = tavo::proto::records::RemoteNodeKind::LinuxDesktop;
  r.trp_port = 7000;
  r.lan_addrs = {"192.168.1.10:7000"};
  std::string out;
  pc::SignalEnvelope::write(pc::SignalEnvelope{pc::sig::RegisterDevice{token, r}}, out);
  return out;
}

// Reads until a frame of `type` arrives (directory snapshots come between).
template <class Ws>
asio::awaitable<bool> read_until(Ws& ws, beast::flat_buffer& buf, std::string_view type) {
  // The frame is matched by its first bytes without parsing, which needs the type to be written
  // first and without spaces. The closing quote keeps a type from matching a longer one:
  // "heartbeat" does not match a "heartbeat_ack" frame.
  const std::string head = "{\"type\":\"" + std::string(type) + "\"";
  // The limit counts frames, not time.
  for (int i = 0; i < 64; ++i) {
    // async_read appends to the buffer, so without this the text would still begin with the
    // previous frame.
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, tavo::use_nothrow);
    if (ec) co_return false;
    const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (text.starts_with(head)) co_return true;
  }
  co_return false;
}

template <class Ws>
asio::awaitable<bool> tls_handshake(Ws& ws) {
  // The choice must be made at compile time: a plain tcp_stream has no async_handshake, and the
  // other branch would not compile for it.
  if constexpr (std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    co_return true;
  } else {
    auto [he] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tavo::use_nothrow);
    co_return !he;
  }
}

// One agent's whole life: wait for its start, connect, upgrade, register, heartbeat until the end,
// close. The arguments are taken by value because the coroutine outlives the loop that spawns it;
// stats is a reference and must outlive the runtime.
template <class Ws>
asio::awaitable<void> agent(std::unique_ptr<Ws> holder, tcp::endpoint ep, std::string id, std::string token,
                            std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end,
                            Stats& stats) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, start);
  co_await timer.async_wait(tavo::use_nothrow);
  Ws& ws = *holder;
  // One deadline of 60 s covers the TCP connect and the TLS handshake together.
  beast::get_lowest_layer(ws).expires_after(60s);
  auto [ce] = co_await beast::get_lowest_layer(ws).async_connect(ep, tavo::use_nothrow);
  if (ce || !co_await tls_handshake(ws)) co_return void((++stats.failed, ++stats.failed_connect));
  // The deadline above would otherwise still apply to later reads and writes and cut the
  // connection after 60 s. From here the WebSocket stream's own timeouts rule.
  beast::get_lowest_layer(ws).expires_never();
  // The 60 s bound the opening and closing handshakes. There is no idle timeout and no automatic
  // ping, so the traffic is just what the loop below sends.
  ws.set_option(websocket::stream_base::timeout{60s, websocket::stream_base::none(), false});
  auto [we] = co_await ws.async_handshake("127.0.0.1", "/v1/signal", tavo::use_nothrow);
  if (we) co_return void((++stats.failed, ++stats.failed_upgrade));
  ws.text(true);
  // asio::buffer does not own its bytes, so the text needs a name that lives until the write has
  // completed.
  const std::string reg = register_text(id, token);
  auto [re, rn] = co_await ws.async_write(asio::buffer(reg), tavo::use_nothrow);
  beast::flat_buffer buf;
  if (re || !co_await read_until(ws, buf, "registered")) co_return void((++stats.failed, ++stats.failed_register));
  ++stats.registered;
  const std::string beat = [&] {
    std::string out;
    pc::SignalEnvelope::write(pc::SignalEnvelope{pc::sig::Heartbeat{id, {}, {}, {}}}, out);
    return out;
  }();
  // The next beat is counted from the previous due time, not from the answer, so a slow answer
  // does not shift the rhythm: registered at 3 s, an agent beats at 13, 23 and 33 s. A due time
  // already past fires at once.
  for (auto next = std::chrono::steady_clock::now() + kHeartbeat; next < end && !stats.stop; next += kHeartbeat) {
    timer.expires_at(next);
    co_await timer.async_wait(tavo::use_nothrow);
    // Beast consumes the pong inside a later read, so read_until never sees it as a frame.
    auto [pe] = co_await ws.async_ping({}, tavo::use_nothrow);
    auto [be, bn] = co_await ws.async_write(asio::buffer(beat), tavo::use_nothrow);
    if (pe || be || !co_await read_until(ws, buf, "heartbeat_ack")) co_return void(++stats.failed);
    ++stats.acks;
  }
  auto [xe] = co_await ws.async_close(websocket::close_code::normal, tavo::use_nothrow);
  (void)xe;
}

// ---- measuring ------------------------------------------------------------------------

std::uint64_t rss_kib(pid_t pid) {
  // The line reads like "VmRSS:   12345 kB": substr(6) drops the label, and stoull skips the
  // spaces and stops at the unit, giving 12345. The result is 0 when the process or the line is
  // gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// User plus system time in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the split
  // starts after the last one. In "123 (a b) S 1" the first field read is "S", which is field 3;
  // user time is field 14 and system time field 15.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return utime + stime;
}

// Starts the service, takes its baseline, launches the agents, then measures over the window and
// prints. Returns 1 when the start fails or any agent failure was counted.
int run(std::size_t n, int window_s, int core, bool plain) {
  tavo::test::TempDir dir("tavo-signal-bench");
  const std::string self = "/proc/self/exe";
  char path[4096] = {};
  // The real path is needed because taskset would resolve /proc/self/exe to itself. readlink adds
  // no terminator, so the length is passed along below.
  const auto len = ::readlink(self.c_str(), path, sizeof path - 1);
  if (len <= 0) return 1;
  // taskset replaces itself with the program under the same pid, so the figures read by pid are
  // the service's own.
  tavo::test::ChildProcess service({"/usr/bin/taskset", "-c", std::to_string(core), std::string(path, len), "--serve",
                                    std::to_string(n), dir.path().string()});
  std::vector<std::pair<std::string, std::string>> devices;
  unsigned short port = 0;
  unsigned short plain_port = 0;
  // A timeout or the end of the output also ends this loop, leaving port at 0 for the check below.
  while (auto line = service.read_line(120s)) {
    std::istringstream in(*line);
    std::string word;
    in >> word;
    if (word == "DEVICE") {
      std::string id, token;
      in >> id >> token;
      devices.emplace_back(id, token);
    } else if (word == "READY") {
      in >> port >> plain_port;
      break;
    }
  }
  if (port == 0 || devices.size() != n) {
    std::cerr << "the service did not start\n";
    return 1;
  }
  // The agents stay off the service's core.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c = 0; c < std::thread::hardware_concurrency(); ++c)
    if (static_cast<int>(c) != core) CPU_SET(c, &set);
  // This sets the calling thread's mask, and threads created later inherit it, so it has to come
  // before Runtime::create. The service is already running and keeps its own core.
  sched_setaffinity(0, sizeof set, &set);

  std::this_thread::sleep_for(1s);
  // Accounts and sessions exist by now, so the later difference leaves them out and shows what the
  // connections add.
  const std::uint64_t rss_before = rss_kib(service.pid());
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file((dir.path() / "ca.pem").string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto rt = tavo::Runtime::create(4, "bench-agents");
  if (!rt) return 1;
  Stats stats;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), plain ? plain_port : port);
  const auto t0 = std::chrono::steady_clock::now() + 200ms;
  // Connections spread over one heartbeat period, so heartbeats are spread too.
  const auto spread = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeartbeat) / n;
  // Agents heartbeat until the window has passed (registration may take up to 60 s).
  const auto end = t0 + 60s + kHeartbeat + 5s + std::chrono::seconds(window_s) + kHeartbeat;
  for (std::size_t i = 0; i < n; ++i) {
    // With N = 2000 the spread is 5 ms, so the last agent starts 9.995 s after t0.
    const auto start = t0 + spread * static_cast<long>(i);
    // One strand per agent: the stream's own timers and operations never run at once.
    auto ex = asio::make_strand((*rt)->executor());
    // The two stream types give two instantiations of agent, so the run-time choice has to be made
    // here.
    if (plain) {
      using Ws = websocket::stream<beast::tcp_stream>;
      asio::co_spawn(ex, agent(std::make_unique<Ws>(ex), ep, devices[i].first, devices[i].second, start, end, stats),
                     asio::detached);
    } else {
      using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      asio::co_spawn(ex, agent(std::make_unique<Ws>(ex, tls), ep, devices[i].first, devices[i].second, start, end, stats),
                     asio::detached);
    }
  }
  while (stats.registered + stats.failed < n && std::chrono::steady_clock::now() < t0 + 60s) {
    std::this_thread::sleep_for(100ms);
  }
  // The window thus starts about 65 s after t0 at the latest. With 60 s it ends near 125 s, before
  // the agents' end at 145 s, so none leaves during the measurement.
  std::this_thread::sleep_for(5s);
  const std::uint64_t rss_after = rss_kib(service.pid());
  const std::uint64_t acks0 = stats.acks;
  const std::uint64_t ticks0 = cpu_ticks(service.pid());
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  const std::uint64_t ticks1 = cpu_ticks(service.pid());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const std::uint64_t acks1 = stats.acks;
  const std::uint64_t rss_end = rss_kib(service.pid());
  // Ticks over ticks per second give CPU seconds: at 100 ticks per second, 90 ticks in a 60 s
  // window are 0.9 s, or 1.5 % of the core.
  const double cpu = 100.0 * static_cast<double>(ticks1 - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;

  std::printf("agents over            %s\n", plain ? "ws (no TLS)" : "wss");
  std::printf("agents registered      %zu of %zu (%zu failed: %zu connect, %zu upgrade, %zu registration)\n",
              stats.registered.load(), n, stats.failed.load(), stats.failed_connect.load(),
              stats.failed_upgrade.load(), stats.failed_register.load());
  std::printf("service RSS            %llu KiB before, %llu KiB with the agents, %llu KiB after the window\n",
              static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_after),
              static_cast<unsigned long long>(rss_end));
  // Divided by the agents that registered, not by N, so failed ones do not lower the figure; the 1
  // avoids a division by zero.
  std::printf("memory per connection  %.1f KiB\n",
              static_cast<double>(rss_after - rss_before) / static_cast<double>(std::max<std::size_t>(1, stats.registered)));
  // With every agent beating this comes near N / 10, so 200 per second for 2000 agents; a lower
  // rate means the CPU figure covers less load.
  std::printf("heartbeats answered    %.1f /s over %.0f s\n", static_cast<double>(acks1 - acks0) / secs, secs);
  std::printf("service CPU            %.2f %% of core %d\n", cpu, core);
  stats.stop = true;
  service.signal(SIGTERM);
  service.wait(30s);
  // stats is declared after rt and would be destroyed first, so the runtime is dropped here while
  // the agents' reference is still valid.
  rt->reset();
  return stats.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using tavo::bench::unsigned_argument;
  const auto args = tavo::bench::own_arguments(argc, argv);
  // The form in which run() starts this program again: the device count and the directory for the
  // certificate.
  if (args.size() == 3 && args[0] == "--serve") {
    const auto n = unsigned_argument<std::size_t>(args[1]);
    if (!n) return 2;
    return serve(*n, std::string(args[2]));
  }
  const auto n = args.size() > 0 ? unsigned_argument<std::size_t>(args[0]) : tavo::bench::sized<std::size_t>(2000, 20);
  const auto window = args.size() > 1 ? unsigned_argument<unsigned>(args[1]) : tavo::bench::sized(60u, 2u);
  const auto core = args.size() > 2 ? unsigned_argument<unsigned>(args[2]) : 2u;
  const bool plain = args.size() > 3 && args[3] == "ws";
  // A fourth word other than ws or wss is refused rather than taken as wss. Exit code 2 means bad
  // arguments, 1 a failed run.
  if (!n || *n == 0 || !window || *window == 0 || !core || *core >= std::thread::hardware_concurrency() ||
      args.size() > 4 || (args.size() == 4 && args[3] != "ws" && args[3] != "wss")) {
    std::cerr << "usage: signal_service_bench [N=2000] [WINDOW_SECONDS=60] [CORE=2] [wss|ws]\n";
    return 2;
  }
  return run(*n, static_cast<int>(*window), static_cast<int>(*core), plain);
}
