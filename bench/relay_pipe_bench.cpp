// Relay piping: 64 MiB each way, at the same time, between two ends of one relay session
// through the test relay (each end our WebSocket client over wss: `client_ws_connect_with_caps`
// and `WsConnection`, masked 256 KiB binary frames out, frames read in place as the session
// reader reads them), against the same bytes each way over one plain loopback TCP
// connection (the limit). Goal: the relay at least 60 % of the limit's rate.
//
// The byte meters: the same relay rows with a meter registered for each end's session and
// role before it dials, so that both streams come back metered (counting every byte read
// and written). Goal: the meters cost at most 2 % of the unmetered rate.
//
// Timed from the first byte written to the last byte read on both ends; the connects are
// not timed. Repetitions are interleaved (8 by default; the meters' small cost needs more on
// a busy machine: --benchmark_repetitions=16); the best of each row counts. The relay is
// built optimised here, as a deployed relay would be (the tests' copy builds at -O0).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "proto/cloud/relay_session.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/net/relay_meter.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/ws/connection.hpp"
#include "support/test_relay/test_relay.hpp"
#include "whole_road.hpp"

namespace {

namespace asio = boost::asio;
namespace net = tavo::remote::net;
namespace ws = tavo::remote::ws;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEachWay = 64u << 20;
constexpr std::size_t kFrame = 256u << 10;
constexpr int kRepetitions = 8;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kFrame);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
    return v;
  }();
  return p;
}

struct Rig {
  tavo::test::TestRelay relay;
  std::unique_ptr<tavo::Runtime> rt = std::move(*tavo::Runtime::create(4, "bench-pipe"));
  std::shared_ptr<const ws::TlsClientConfig> tls;
  const std::shared_ptr<net::NetCaches> net_caches = std::make_shared<net::NetCaches>();
  int round = 0;

  Rig() {
    auto t = ws::TlsClientConfig::create(relay.ca_pem());
    if (!t) throw std::runtime_error(t.error().message);
    tls = std::make_shared<const ws::TlsClientConfig>(std::move(*t));
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

/// One end: writes kEachWay bytes in frames while it reads kEachWay bytes of frames, on
/// one strand (one read and one write outstanding, as a session's reader and writer).
struct End {
  std::unique_ptr<ws::WsConnection> conn;
  asio::strand<asio::any_io_executor> strand;

  asio::awaitable<std::string> write_all() {
    const auto& p = payload();
    for (std::size_t sent = 0; sent < kEachWay; sent += p.size()) {
      auto w = co_await conn->write_binary(p);
      if (!w) co_return "write: " + w.error().message;
    }
    co_return "";
  }
  asio::awaitable<std::string> read_all() {
    std::size_t got = 0;
    while (got < kEachWay) {
      if (auto bytes = conn->try_pop_binary_in_place()) {
        got += bytes->size();
        continue;
      }
      auto frame = conn->try_pop_frame();
      if (!frame) co_return "read: " + frame.error().message;
      if (*frame) co_return "read: an unexpected frame";
      auto n = co_await conn->read_more();
      if (!n) co_return "read: " + n.error().message;
      if (*n == 0) co_return "read: the relay closed the leg";
    }
    co_return "";
  }
};

std::string joined(std::vector<std::future<std::string>>& parts) {
  std::string error;
  for (auto& f : parts) {
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "the pipe stalled";
    if (auto e = f.get(); !e.empty() && error.empty()) error = e;
  }
  return error;
}

/// One pass through a fresh relay session; the seconds of the transfer.
double relay_pass(bool metered, std::string& error) {
  Rig& r = rig();
  const std::string sid = std::string(metered ? "metered-" : "pipe-") + std::to_string(r.round++);
  std::vector<std::shared_ptr<net::RelayByteMeter>> meters;
  End ends[2] = {{nullptr, asio::make_strand(r.rt->executor())}, {nullptr, asio::make_strand(r.rt->executor())}};
  const char* roles[2] = {"host", "controller"};
  for (int i = 0; i < 2; ++i) {
    r.relay.allow(sid, roles[i], std::string("tok-") + roles[i]);
    if (metered) meters.push_back(r.net_caches->relay_meters.get_or_create(sid, roles[i]));
  }
  for (int i = 0; i < 2; ++i) {
    ws::WsClientOptions o;
    o.tls = r.tls;
    o.dial.caches = r.net_caches;
    const std::string url =
        tavo::proto::cloud::relay_join_url(r.relay.session_url(sid), roles[i], std::string("tok-") + roles[i]);
    auto c = asio::co_spawn(ends[i].strand, ws::client_ws_connect_with_caps(url, "/", net::StreamRole::relay_leg(), o),
                            asio::use_future)
                 .get();
    if (!c) {
      error = "connect: " + c.error().message;
      return 0;
    }
    if (metered != (c->stream.kind() == net::WsStreamKind::metered)) {
      error = "the stream's metering is not as asked";
      return 0;
    }
    ends[i].conn = std::make_unique<ws::WsConnection>(std::move(c->stream), true, ws::WsLimits{}, c->leftover);
  }
  const auto t0 = Clock::now();
  std::vector<std::future<std::string>> parts;
  for (auto& e : ends) {
    parts.push_back(asio::co_spawn(e.strand, e.read_all(), asio::use_future));
    parts.push_back(asio::co_spawn(e.strand, e.write_all(), asio::use_future));
  }
  error = joined(parts);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& e : ends) e.conn->stream().abort();
  for (auto& e : ends) asio::co_spawn(e.strand, [&]() -> asio::awaitable<void> { e.conn.reset(); co_return; },
                                      asio::use_future).get();
  if (metered) {
    for (int i = 0; i < 2; ++i) {
      if (error.empty() && (meters[i]->tx_bytes.load() < kEachWay || meters[i]->rx_bytes.load() < kEachWay))
        error = "a meter missed bytes";
      r.net_caches->relay_meters.remove(sid, roles[i]);
    }
  }
  return s;
}

void BM_Relay(benchmark::State& state, bool metered) {
  for (auto _ : state) {
    std::string error;
    const double s = relay_pass(metered, error);
    if (!error.empty()) {
      std::fprintf(stderr, "relay pass: %s\n", error.c_str());  // the reporter prints aggregates only
      return state.SkipWithError(error.c_str());
    }
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kEachWay));
}

/// The limit: the same bytes each way over one loopback TCP connection, a writer and a
/// reader thread on each end.
void BM_LoopbackTcp(benchmark::State& state) {
  std::vector<std::uint8_t> frames;
  for (std::size_t i = 0; i < kEachWay / kFrame; ++i) frames.insert(frames.end(), payload().begin(), payload().end());
  for (auto _ : state) {
    tavo::bench::TcpPair pair;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    bool ok[2] = {false, false};
    for (int fd : {pair.a, pair.b}) {
      threads.emplace_back([fd, &frames] {
        std::size_t off = 0;
        while (off < frames.size()) {
          const ssize_t n = ::send(fd, frames.data() + off, frames.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      const int fd = i == 0 ? pair.a : pair.b;
      threads.emplace_back([fd, &ok, i] {
        std::vector<std::uint8_t> in(1u << 20);
        std::size_t got = 0;
        while (got < kEachWay) {
          const ssize_t n = ::recv(fd, in.data(), std::min(in.size(), kEachWay - got), 0);
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
        ok[i] = true;
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!ok[0] || !ok[1]) return state.SkipWithError("loopback TCP lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kEachWay));
}

void print_ratios(const tavo::bench::BestRunReporter& r) {
  const double tcp = r.best("relay_pipe/loopback_tcp", "bytes_per_second");
  const double relay = r.best("relay_pipe/relay", "bytes_per_second");
  const double metered = r.best("relay_pipe/relay_metered", "bytes_per_second");
  if (tcp <= 0 || relay <= 0 || metered <= 0) return;
  std::printf("\nRelay piping, 64 MiB each way at once, best repetition, MiB/s both ways together:\n"
              "  loopback TCP %8.1f   relay %8.1f (%.1f %% of TCP, goal >= 60 %%)\n"
              "  relay with byte meters %8.1f (cost %.2f %% of the unmetered rate, goal <= 2 %%)\n",
              tcp / (1 << 20), relay / (1 << 20), 100.0 * relay / tcp, metered / (1 << 20),
              100.0 * (1.0 - metered / relay));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("relay_pipe/loopback_tcp", BM_LoopbackTcp)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->Iterations(tavo::bench::iterations(2))->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("relay_pipe/relay", BM_Relay, false)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->Iterations(tavo::bench::iterations(2))->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("relay_pipe/relay_metered", BM_Relay, true)
      ->Repetitions(tavo::bench::repetitions(kRepetitions))->Iterations(tavo::bench::iterations(2))->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  if (!tavo::bench::initialize_interleaved(argc, argv)) return 1;
  tavo::bench::BestRunReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
