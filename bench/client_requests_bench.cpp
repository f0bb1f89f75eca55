// Port forwarding against a direct loopback connection: bytes through a local forward,
// the controller session, the system's own host server and its tunnel to the target,
// against the same transfer straight to the target. Both ends run in this process on one
// runtime; the target is a small service that sinks, sources or echoes.
//
// Counters: bytes_per_second for 16 MiB sent and received on one open connection;
// echo_per_s for one byte there and back (its inverse is the round trip); the whole
// process's futex calls, system calls and context switches per 32 KiB packet (the
// tunnel's largest) and per round trip. The summary gives tunnel/direct ratios from the
// best repetition of each (goal for throughput: 0.6 or more at 0 ms round trip).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "process_counters.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/server/listener.hpp"
#include "remote/server/request_dispatch.hpp"
#include "support/host_fake_backend.hpp"
#include "base/use_nothrow.hpp"

namespace {

namespace asio = boost::asio;
namespace client = tavo::remote::client;
namespace server = tavo::remote::server;
using tcp = asio::ip::tcp;

constexpr int kRepetitions = 5;
const std::uint64_t kTransfer = tavo::bench::sized<std::uint64_t>(16 << 20, 1 << 20);
constexpr double kPacketBytes = 32 << 10;

// The target service, one coroutine per connection: 'S' + u64 n: read n bytes, answer
// 'k'; 'R' + u64 n: write n bytes; 'E': answer one byte.
asio::awaitable<void> serve_target(tcp::socket s) {
  std::vector<char> buf(1 << 20, 'x');
  for (;;) {
    char cmd = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&cmd, 1), tavo::use_nothrow);
    if (ec) co_return;
    if (cmd == 'E') {
      auto [we, wn] = co_await asio::async_write(s, asio::buffer(&cmd, 1), tavo::use_nothrow);
      if (we) co_return;
      continue;
    }
    std::uint64_t len = 0;
    auto [le, ln] = co_await asio::async_read(s, asio::buffer(&len, 8), tavo::use_nothrow);
    if (le) co_return;
    while (len > 0) {
      const std::size_t step = std::min<std::uint64_t>(len, buf.size());
      boost::system::error_code e;
      std::size_t got = 0;
      if (cmd == 'S') {
        std::tie(e, got) = co_await s.async_read_some(asio::buffer(buf.data(), step), tavo::use_nothrow);
      } else {
        std::tie(e, got) = co_await asio::async_write(s, asio::buffer(buf.data(), step), tavo::use_nothrow);
      }
      if (e) co_return;
      len -= got;
    }
    if (cmd == 'S') {
      const char k = 'k';
      auto [ke, kn] = co_await asio::async_write(s, asio::buffer(&k, 1), tavo::use_nothrow);
      if (ke) co_return;
    }
  }
}

asio::awaitable<void> accept_targets(std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(tavo::use_nothrow);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(asio::make_strand(a->get_executor()), serve_target(std::move(s)), asio::detached);
  }
}

// One blocking connection of the benchmark thread.
struct Peer {
  asio::io_context io;
  tcp::socket sock{io};
  std::vector<char> buf = std::vector<char>(1 << 20, 'c');

  bool connect(std::uint16_t port) {
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
    return !ec;
  }
  bool command(char cmd, std::uint64_t len) {
    std::array<char, 9> head{};
    head[0] = cmd;
    std::memcpy(head.data() + 1, &len, 8);
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(head), ec);
    return !ec;
  }
  bool send(std::uint64_t len) {
    if (!command('S', len)) return false;
    boost::system::error_code ec;
    for (std::uint64_t left = len; left > 0 && !ec;) {
      const std::size_t step = std::min<std::uint64_t>(left, buf.size());
      asio::write(sock, asio::buffer(buf.data(), step), ec);
      left -= step;
    }
    char k = 0;
    asio::read(sock, asio::buffer(&k, 1), ec);
    return !ec && k == 'k';
  }
  bool receive(std::uint64_t len) {
    if (!command('R', len)) return false;
    boost::system::error_code ec;
    for (std::uint64_t left = len; left > 0 && !ec;) left -= sock.read_some(asio::buffer(buf), ec);
    return !ec;
  }
  bool echo() {
    char b = 'E';
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(&b, 1), ec);
    if (!ec) asio::read(sock, asio::buffer(&b, 1), ec);
    return !ec;
  }
};

// The host, the controller session, the target and one forward to it.
struct Setup {
  std::unique_ptr<tavo::Runtime> rt;
  std::string data_dir;
  std::shared_ptr<tavo::test::FakeHostBackend> backend = std::make_shared<tavo::test::FakeHostBackend>();
  std::shared_ptr<tavo::WatchFlag> shutdown = std::make_shared<tavo::WatchFlag>();
  std::shared_ptr<tcp::acceptor> target;
  client::TrpRemoteClient::Ptr session;
  std::uint16_t target_port = 0;
  std::uint16_t forward_port = 0;
  std::string error;

  Setup() {
    auto r = tavo::Runtime::create(4);
    if (!r) {
      error = r.error();
      return;
    }
    rt = std::move(*r);
    char dir[] = "/tmp/tavo-bench-XXXXXX";
    data_dir = ::mkdtemp(dir) ? dir : "/tmp";
    backend->identity.host_id = "bench-host";
    backend->pin = "1357";
    backend->remote_terminal = true;
    tavo::Runtime::Enter enter(rt.get());
    server::HostServerOptions options;
    options.request_handler = std::make_shared<server::HostRequestDispatcher>();
    auto port = server::spawn_trp_host_server("127.0.0.1", 0, backend, shutdown, std::move(options));
    if (!port) {
      error = port.error();
      return;
    }
    target = std::make_shared<tcp::acceptor>(asio::make_strand(rt->executor()),
                                             tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    target_port = target->local_endpoint().port();
    asio::co_spawn(target->get_executor(), accept_targets(target), asio::detached);

    client::ConnectRequest req;

    req.controller = std::make_shared<tavo::remote::client::ControllerContext>(data_dir);
    req.address = "127.0.0.1:" + std::to_string(*port);
    req.client_name = "bench";
    req.client_platform = "ios";
    req.secret.emplace("1357");
    auto s = call(client::TrpRemoteClient::connect_with_account(std::move(req)));
    if (!s || !*s) {
      error = s ? s->error() : "connecting took more than 30 s";
      return;
    }
    session = **s;
    client::LocalForwardRequest fwd;
    fwd.remote_host = "127.0.0.1";
    fwd.remote_port = target_port;
    auto opened = call(client::open_local_port_forward_with_origin(*session, std::move(fwd)));
    if (!opened || !*opened) {
      error = opened ? opened->error() : "opening the forward took more than 30 s";
      return;
    }
    forward_port = (*opened)->local_port;
  }

  // Runs `work` on the runtime and waits at most 30 s for it.
  template <class T>
  std::optional<T> call(asio::awaitable<T> work) {
    auto done = asio::co_spawn(asio::make_strand(rt->executor()), std::move(work), asio::use_future);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return done.get();
  }
  ~Setup() {
    if (session) session->disconnect();
    if (data_dir.starts_with("/tmp/tavo-bench-")) {
      std::error_code ec;
      std::filesystem::remove_all(data_dir, ec);
    }
    shutdown->set(true);
    if (target) asio::post(target->get_executor(), [a = target] { a->close(); });
    // Sockets and timers belong to the runtime: they are let go before it ends.
    target.reset();
    session.reset();
    rt.reset();
  }
};

// Made on first use and taken down by main before exit: the session's ciphers must go
// before the crypto library cleans up after itself at exit.
std::unique_ptr<Setup> the_setup;

Setup& setup() {
  if (!the_setup) the_setup = std::make_unique<Setup>();
  return *the_setup;
}

void bench(benchmark::State& state, bool tunnel, char what) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Peer peer;
  if (!peer.connect(tunnel ? s.forward_port : s.target_port)) return state.SkipWithError("connect failed");
  if (!peer.echo()) return state.SkipWithError("the path does not answer");
  const tavo::bench::LoopCounters kernel;
  for (auto _ : state) {
    const bool ok = what == 'S' ? peer.send(kTransfer) : what == 'R' ? peer.receive(kTransfer) : peer.echo();
    if (!ok) return state.SkipWithError("transfer failed");
  }
  if (what == 'E') {
    state.counters["echo_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    kernel.finish(state, "round_trip");
  } else {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
    kernel.finish(state, "packet", static_cast<double>(state.iterations() * kTransfer) / kPacketBytes);
  }
}

std::string name(std::string_view what, bool tunnel) {
  return "forward/" + std::string(what) + (tunnel ? "/tunnel" : "/direct");
}

void print_ratios(const tavo::bench::BestRunReporter& r) {
  std::printf("\nPort forwarding, best of %d, on loopback (0 ms round trip):\n", kRepetitions);
  for (const char* what : {"send", "receive"}) {
    const double direct = r.best(name(what, false), "bytes_per_second");
    const double tunnel = r.best(name(what, true), "bytes_per_second");
    if (direct <= 0 || tunnel <= 0) continue;
    std::printf("  %-8s tunnel %8.1f MiB/s  direct %8.1f MiB/s  ratio %.2f (goal 0.60)\n", what,
                tunnel / (1 << 20), direct / (1 << 20), tunnel / direct);
    for (const bool tunnelled : {true, false})
      std::printf("           %-6s %s\n", tunnelled ? "tunnel" : "direct",
                  tavo::bench::kernel_line(r, name(what, tunnelled), "packet").c_str());
  }
  const double direct = r.best(name("echo", false), "echo_per_s");
  const double tunnel = r.best(name("echo", true), "echo_per_s");
  if (direct > 0 && tunnel > 0) {
    std::printf("  round trip of one byte: tunnel %.1f us, direct %.1f us (%.1fx)\n", 1e6 / tunnel, 1e6 / direct,
                direct / tunnel);
    for (const bool tunnelled : {true, false})
      std::printf("           %-6s %s\n", tunnelled ? "tunnel" : "direct",
                  tavo::bench::kernel_line(r, name("echo", tunnelled), "round_trip").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const bool tunnel : {false, true}) {
    benchmark::RegisterBenchmark(name("send", tunnel).c_str(), bench, tunnel, 'S')
        ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
    benchmark::RegisterBenchmark(name("receive", tunnel).c_str(), bench, tunnel, 'R')
        ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
    benchmark::RegisterBenchmark(name("echo", tunnel).c_str(), bench, tunnel, 'E')
        ->Repetitions(tavo::bench::repetitions(kRepetitions))->UseRealTime();
  }
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  the_setup.reset();
  benchmark::Shutdown();
  return 0;
}
