// Network discovery benchmarks, between network namespaces (they need the right to create
// them, and skip otherwise):
//
// LanScanFirstBeacon: how long a controller waits from sending the discovery probe (to
// the subnet broadcast address, as a scan does) to the first beacon of a host across a
// bridge, against the scan's listen windows: the 80 ms a scan listens at least, and the
// 120 ms it keeps listening after the first beacon. Each round probes from its own source
// address, so the responder's per-source rate limit is never what is measured.
//
// StunBindingVsUdpEcho: Binding round trips per second against coturn (our request, its
// answer, our reader), against bare round trips of the same size to a UDP echo; both over
// loopback inside one namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include <benchmark/benchmark.h>
#include "bench_support.hpp"
#include "remote/discovery/lan_discovery.hpp"
#include "remote/preflight/stun.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/peer_program.hpp"

namespace tavo {
namespace {

using Clock = std::chrono::steady_clock;
using test::NetNs;

constexpr int kScanRounds = 60;

std::unique_ptr<NetNs> must(std::variant<std::unique_ptr<NetNs>, std::string> made, std::string& why) {
  if (auto* w = std::get_if<std::string>(&made)) {
    why = *w;
    return nullptr;
  }
  return std::move(std::get<0>(made));
}

int udp_socket_in(const NetNs& ns, const char* ip, std::uint16_t port) {
  int fd = -1;
  ns.run_in([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ::inet_addr(ip);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

/// Sends `request` to `to` and waits (at most 1 s) for an answer; its length or -1.
ssize_t round_trip(int fd, const sockaddr_in& to, const void* request, std::size_t size, std::uint8_t* reply,
                   std::size_t cap) {
  if (::sendto(fd, request, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return -1;
  return ::recv(fd, reply, cap, 0);
}

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ::inet_addr(ip);
  return a;
}

void LanScanFirstBeacon(benchmark::State& state) {
  std::string why;
  auto sw = must(NetNs::create("bsw"), why);
  auto host = sw ? must(NetNs::create("bhost"), why) : nullptr;
  auto ctl = host ? must(NetNs::create("bctl"), why) : nullptr;
  if (!ctl) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (const auto& e : {sw->ip({"link", "add", "br0", "type", "bridge"}), sw->ip({"link", "set", "br0", "up"}),
                        test::connect_veth(*host, "eth0", "192.168.77.1/24", *sw, "p1", ""),
                        test::connect_veth(*ctl, "eth0", "192.168.77.2/24", *sw, "p2", ""),
                        sw->ip({"link", "set", "p1", "master", "br0"}), sw->ip({"link", "set", "p2", "master", "br0"})}) {
    if (!e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
  for (int i = 0; i < kScanRounds; ++i) {
    ctl->ip({"addr", "add", "192.168.77." + std::to_string(100 + i) + "/24", "dev", "eth0"});
  }
  std::unique_ptr<Runtime> rt;
  host->run_in([&] { rt = std::move(*Runtime::create(2)); });
  auto stop = std::make_shared<WatchFlag>();
  auto listening = std::make_shared<std::promise<void>>();
  auto ready = listening->get_future();
  auto done = boost::asio::co_spawn(
      rt->executor(),
      remote::discovery::serve_lan_discovery(
          remote::discovery::kDiscoveryPort,
          [] { return proto::records::LanDiscoveryBeacon{1, "bench-host", "Bench", "linux", 17582, true, 1, 1, {}}; },
          stop, [listening](std::uint16_t) { listening->set_value(); }),
      boost::asio::use_future);
  ready.wait();

  const sockaddr_in broadcast = address("192.168.77.255", remote::discovery::kDiscoveryPort);
  std::uint8_t reply[2048];
  int round = 0;
  double total_us = 0;
  for (auto _ : state) {
    const std::string source = "192.168.77." + std::to_string(100 + round++ % kScanRounds);
    const int fd = udp_socket_in(*ctl, source.c_str(), 0);
    const auto start = Clock::now();
    const ssize_t n = round_trip(fd, broadcast, remote::discovery::kDiscoveryProbe.data(),
                                 remote::discovery::kDiscoveryProbe.size(), reply, sizeof reply);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::close(fd);
    if (n <= 0) {
      state.SkipWithError("no beacon");
      break;
    }
    state.SetIterationTime(us / 1e6);
    total_us += us;
  }
  stop->set(true);
  done.wait();
  const double mean = total_us / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["first_beacon_us"] = mean;
  state.counters["vs_80ms_min_window"] = mean / 80000.0;
  state.counters["vs_120ms_after_first"] = mean / 120000.0;
}
BENCHMARK(LanScanFirstBeacon)->Iterations(tavo::bench::iterations(kScanRounds))->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void StunBindingVsUdpEcho(benchmark::State& state) {
  const std::string turnserver = test::find_program("turnserver");
  if (turnserver.empty()) {
    state.SkipWithError("coturn is not installed (scripts/setup installs it)");
    return;
  }
  std::string why;
  auto ns = must(NetNs::create("bstun"), why);
  if (!ns) {
    state.SkipWithError(why.c_str());
    return;
  }
  test::ChildProcess coturn(ns->command({turnserver, "-n", "--no-cli", "--stun-only", "--no-tls", "--no-dtls",
                                         "--listening-ip=127.0.0.1", "--listening-port=3478",
                                         "--pidfile=/dev/null", "--log-file=stdout", "--no-stdout-log",
                                         "--simple-log", "--relay-threads=1"}));
  // A bare echo on loopback in the same namespace.
  const int echo = udp_socket_in(*ns, "127.0.0.1", 0);
  sockaddr_in echo_addr{};
  socklen_t len = sizeof echo_addr;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&echo_addr), &len);
  std::atomic<bool> stop{false};
  std::thread echo_thread([&] {
    std::uint8_t buf[64];
    while (!stop) {
      pollfd p{echo, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) ::sendto(echo, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

  const int client = udp_socket_in(*ns, "127.0.0.1", 0);
  const sockaddr_in stun_addr = address("127.0.0.1", 3478);
  std::uint8_t reply[256];
  auto stun_once = [&]() {
    const auto tid = *random_array<12>();
    const auto request = remote::preflight::build_stun_binding_request(tid);
    const ssize_t n = round_trip(client, stun_addr, request.data(), request.size(), reply, sizeof reply);
    return n > 0 && remote::preflight::parse_stun_binding_response({reply, static_cast<std::size_t>(n)}, tid);
  };
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) up = stun_once();  // coturn answers once it is up
  if (!up) {
    state.SkipWithError("coturn did not answer");
  } else {
    double stun_s = 0, echo_s = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
      constexpr int kBatch = 200;
      auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (!stun_once()) state.SkipWithError("a STUN round trip failed");
      }
      auto t1 = Clock::now();
      const auto request = remote::preflight::build_stun_binding_request(remote::preflight::StunTransactionId{});
      for (int i = 0; i < kBatch; ++i) {
        if (round_trip(client, echo_addr, request.data(), request.size(), reply, sizeof reply) <= 0) {
          state.SkipWithError("an echo round trip failed");
        }
      }
      auto t2 = Clock::now();
      stun_s += std::chrono::duration<double>(t1 - t0).count();
      echo_s += std::chrono::duration<double>(t2 - t1).count();
      rounds += kBatch;
    }
    state.counters["stun_rtt_per_s"] = static_cast<double>(rounds) / stun_s;
    state.counters["echo_rtt_per_s"] = static_cast<double>(rounds) / echo_s;
    state.counters["stun_vs_echo"] = echo_s / stun_s;
  }
  stop = true;
  echo_thread.join();
  ::close(echo);
  ::close(client);
}
BENCHMARK(StunBindingVsUdpEcho)->Iterations(tavo::bench::iterations(20))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavo

TAVO_BENCH_MAIN()
