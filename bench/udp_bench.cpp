// UDP transport benchmarks, each measured against its reference in the same run:
//   ReliableStreamVsTcp   bytes per second of the reliable stream over UDP and of TCP over
//                         the same link between two network namespaces (1 % loss each way,
//                         20 ms round trip); counter "ratio" = stream / TCP.
//   FastPathReceive       sealed 1,200-byte datagrams opened per second by the host
//                         multiplexer's receive loop and by a bare recvmmsg + AEAD-open
//                         loop, fed by the same senders; counter "ratio" = mux / bare.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "proto/wire/le.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp_fast/mux.hpp"
#include "remote/udp_stream/acceptor.hpp"
#include "remote/udp_stream/stream.hpp"
#include "support/netns_link.hpp"

namespace {

using namespace tavo;
using namespace tavo::remote;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
  std::promise<T> done;
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [](asio::awaitable<T> w, std::promise<T>& p) -> asio::awaitable<void> { p.set_value(co_await std::move(w)); }(
          std::move(work), done),
      asio::detached);
  return done.get_future().get();
}

// ---- Reliable stream against TCP -----------------------------------------------------

constexpr std::size_t kTransfer = 8 << 20;

// Seconds to move kTransfer bytes from namespace b to a over TCP.
double tcp_transfer(const test::NetnsLink& link) {
  int listener = -1, client = -1;
  std::uint16_t port = 0;
  link.in_a([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("10.77.0.1");
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  });
  link.in_b([&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr("10.77.0.1");
  const auto start = Clock::now();
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  const int server = ::accept(listener, nullptr, nullptr);
  std::thread writer([&] {
    std::vector<char> buf(64 << 10, 'x');
    for (std::size_t sent = 0; sent < kTransfer;) {
      const ssize_t n = ::send(client, buf.data(), std::min(buf.size(), kTransfer - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  std::vector<char> buf(64 << 10);
  std::size_t got = 0;
  for (ssize_t n; (n = ::recv(server, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  for (int fd : {listener, client, server}) ::close(fd);
  return got == kTransfer ? secs : -1;
}

// Seconds to move kTransfer bytes from namespace b to a over the reliable stream.
double stream_transfer(const test::NetnsLink& link, Runtime& rt) {
  udp_fast::HostUdpMux::Bound host;
  link.in_a([&] {
    host = std::move(*udp_fast::HostUdpMux::bind_matching_with_streams(rt.executor(), test::NetnsLink::address_a(), 0));
  });
  std::shared_ptr<udp::UdpSocket> sock;
  link.in_b([&] {
    sock = std::make_shared<udp::UdpSocket>(rt.executor(), udp::UdpEndpoint(test::NetnsLink::address_b(), 0));
  });
  const udp::UdpEndpoint peer(test::NetnsLink::address_a(), host.mux->local_port());
  const auto punched = std::make_shared<udp_stream::PunchedSockets>();
  punched->stash(peer, sock);
  const auto start = Clock::now();
  const std::size_t got = run_on(rt, [](udp::UdpEndpoint peer, std::shared_ptr<udp_stream::PunchedSockets> punched,
                                        std::shared_ptr<udp_stream::AcceptedStreams> accepted) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto client =
        co_await udp_stream::connect_udp_reliable_stream(peer, std::chrono::milliseconds(1200), {}, std::move(punched));
    if (!client) co_return 0;
    auto server = co_await accepted->receive();
    auto write = [](udp_stream::UdpReliableStream& s) -> asio::awaitable<std::size_t> {
      std::vector<std::uint8_t> buf(64 << 10, 'x');
      for (std::size_t sent = 0; sent < kTransfer; sent += buf.size()) {
        if (!co_await s.write_all(std::span(buf).first(std::min(buf.size(), kTransfer - sent)), {})) co_return 0;
      }
      (void)co_await s.shutdown();
      co_return 0;
    };
    auto read = [](net::ByteTransport& s) -> asio::awaitable<std::size_t> {
      std::vector<std::uint8_t> buf(64 << 10);
      std::size_t got = 0;
      for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      co_return got;
    };
    auto [w, r] = co_await (write(**client) && read(*server->stream));
    (void)w;
    co_return r;
  }(peer, punched, host.streams));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  host.mux->close();
  return got == kTransfer ? secs : -1;
}

void ReliableStreamVsTcp(benchmark::State& state) {
  auto made = test::NetnsLink::create({std::chrono::milliseconds(10), std::chrono::milliseconds(0), 0.01});
  if (auto* why = std::get_if<std::string>(&made)) {
    state.SkipWithError(why->c_str());
    return;
  }
  auto& link = *std::get<0>(made);
  auto rt = std::move(*Runtime::create(2));
  double tcp = 0, udp = 0, tcp_lost = 0, udp_lost = 0;
  for (auto _ : state) {
    const auto c0 = link.counts();
    const double t = tcp_transfer(link);
    const auto c1 = link.counts();
    const double u = stream_transfer(link, *rt);
    const auto c2 = link.counts();
    tcp_lost += static_cast<double>(c1.dropped - c0.dropped) / static_cast<double>(std::max<std::uint64_t>(1, c1.forwarded - c0.forwarded + c1.dropped - c0.dropped));
    udp_lost += static_cast<double>(c2.dropped - c1.dropped) / static_cast<double>(std::max<std::uint64_t>(1, c2.forwarded - c1.forwarded + c2.dropped - c1.dropped));
    if (t <= 0 || u <= 0) {
      state.SkipWithError("a transfer did not complete");
      return;
    }
    tcp += t;
    udp += u;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tcp_MBps"] = kTransfer * n / tcp / 1e6;
  state.counters["stream_MBps"] = kTransfer * n / udp / 1e6;
  state.counters["ratio"] = tcp / udp;
  if (link.mode() != "netem") {
    state.counters["tcp_loss_pct"] = 100 * tcp_lost / n;
    state.counters["stream_loss_pct"] = 100 * udp_lost / n;
  }
  state.SetLabel(link.mode() + ", 1% loss, 20 ms RTT");
}
BENCHMARK(ReliableStreamVsTcp)->Iterations(tavo::bench::iterations(2))->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Fast-path receive ----------------------------------------------------------------
//
// Each receiver drains the same load: a socket queue filled beforehand with sealed
// datagrams by a sender process, so the receiver always finds work and its rate is its
// own, not the senders' or the machine's. Datagrams opened per second of wall time and
// per second of this process's CPU (the senders' CPU is the child's).

constexpr std::size_t kPayload = 1200;
constexpr int kSenders = 3;
constexpr std::uint32_t kPerSender = 16000;
constexpr int kQueueBytes = 128 << 20;

udp::UdpSessionKey key_of(int i) {
  udp::UdpSessionKey k{};
  k.fill(static_cast<std::uint8_t>(0x40 + i));
  return k;
}

// A child process that, on each request, sends `kPerSender` datagrams per session key to a
// loopback port and answers when done. Its ciphers go on counting across requests.
class SenderProcess {
 public:
  SenderProcess() {
    int req[2], done[2];
    if (::pipe(req) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(req[1]);
      ::close(done[0]);
      child(req[0], done[1]);
      ::_exit(0);
    }
    ::close(req[0]);
    ::close(done[1]);
    req_ = req[1];
    done_ = done[0];
  }
  ~SenderProcess() {
    if (req_ >= 0) ::close(req_);
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void fill(std::uint16_t port) {
    (void)!::write(req_, &port, sizeof port);
    char c;
    (void)!::read(done_, &c, 1);
  }

 private:
  static void child(int req, int done) {
    std::vector<std::shared_ptr<udp::TrpUdpCipher>> ciphers;
    for (int i = 0; i < kSenders; ++i) ciphers.push_back(*udp::TrpUdpCipher::create(key_of(i)));
    const std::vector<std::uint8_t> payload(kPayload, 0xA5);
    std::uint16_t port = 0;
    while (::read(req, &port, sizeof port) == sizeof port) {
      std::vector<std::thread> threads;
      for (int i = 0; i < kSenders; ++i) {
        threads.emplace_back([&, i] {
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          constexpr int kBatch = 32;
          std::vector<std::vector<std::uint8_t>> batch(kBatch);
          std::array<mmsghdr, kBatch> msgs{};
          std::array<iovec, kBatch> iov{};
          for (std::uint32_t sent = 0; sent < kPerSender; sent += kBatch) {
            for (int b = 0; b < kBatch; ++b) {
              batch[b] = *ciphers[i]->seal_datagram(udp::kind::audio, udp::kDirToHost, payload);
              iov[b] = {batch[b].data(), batch[b].size()};
              msgs[b].msg_hdr = {};
              msgs[b].msg_hdr.msg_name = &to;
              msgs[b].msg_hdr.msg_namelen = sizeof to;
              msgs[b].msg_hdr.msg_iov = &iov[b];
              msgs[b].msg_hdr.msg_iovlen = 1;
            }
            (void)::sendmmsg(fd, msgs.data(), kBatch, 0);
          }
          ::close(fd);
        });
      }
      for (auto& t : threads) t.join();
      (void)!::write(done, "x", 1);
    }
  }
  pid_t pid_ = -1;
  int req_ = -1, done_ = -1;
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rates {
  double per_second = 0;
  double per_cpu_second = 0;
  double opened = 0;
};

std::shared_ptr<udp::UdpSocket> queue_socket(asio::any_io_executor ex) {
  auto sock = std::make_shared<udp::UdpSocket>(ex, udp::UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  udp::tune_udp_socket_buffers(*sock);
  ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &kQueueBytes, sizeof kQueueBytes);
  return sock;
}

// The host multiplexer's receive loop (relay mode: its byte meter counts what it opens)
// started on a full queue; done when the count stops moving.
Rates mux_rates(Runtime& rt, SenderProcess& senders) {
  auto sock = queue_socket(rt.executor());
  senders.fill(sock->local_endpoint().port());
  udp_fast::RelayLegInfo relay;
  relay.relay_addr = udp::UdpEndpoint(asio::ip::address_v4::loopback(), 9);
  relay.byte_meter = std::make_shared<net::RelayByteMeter>();
  auto meter = relay.byte_meter;
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto mux = udp_fast::HostUdpMux::start_relay_leg(sock, std::move(relay));
  std::vector<udp_fast::HostUdpMux::Registered> sessions;
  for (int i = 0; i < kSenders; ++i) sessions.push_back(*mux->register_session(key_of(i)));
  std::uint64_t last = 0;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < std::chrono::milliseconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (const auto now = meter->rx_bytes.load(); now != last) {
      last = now;
      last_change = Clock::now();
    }
  }
  const double wall = std::chrono::duration<double>(last_change - t0).count();
  const double cpu = cpu_seconds() - c0;
  mux->close();
  const double n = static_cast<double>(last / (kPayload + udp::kSealOverhead));
  return {n / wall, n / cpu, n};
}

// A plain loop on a full queue: recvmmsg, find the key by session id, open.
Rates bare_rates(Runtime& rt, SenderProcess& senders) {
  auto sock = queue_socket(rt.executor());
  const int fd = sock->native_handle();
  senders.fill(sock->local_endpoint().port());
  std::map<std::uint64_t, ChaCha20Poly1305> keys;
  for (int i = 0; i < kSenders; ++i) {
    const auto k = key_of(i);
    keys.emplace(proto::wire::le::u64(k.data()), *ChaCha20Poly1305::create(k));
  }
  constexpr int kBatch = 32;
  std::vector<std::uint8_t> bufs(kBatch * 2048);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::uint64_t opened = 0;
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + i * 2048, 2048};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      std::uint8_t* d = bufs.data() + i * 2048;
      const std::size_t size = msgs[i].msg_len;
      if (size < udp::kSealOverhead) continue;
      auto it = keys.find(proto::wire::le::u64(d + 4));
      if (it == keys.end()) continue;
      std::array<std::uint8_t, 12> nonce{};
      nonce[0] = d[3];
      std::memcpy(&nonce[1], d + 4, 3);
      std::memcpy(&nonce[4], d + 12, 8);
      const std::size_t body = size - udp::kSealOverhead;
      if (it->second.open_in_place(nonce, std::span<const std::uint8_t>(d, 20), std::span(d + 20, body),
                                   std::span<const std::uint8_t>(d + 20 + body, 16))) {
        ++opened;
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  const double n = static_cast<double>(opened);
  return {n / wall, n / cpu, n};
}

void FastPathReceive(benchmark::State& state) {
  SenderProcess senders;  // before any thread of this process exists
  auto rt = std::move(*Runtime::create(2));  // as the host server's runtime
  Rates mux, bare;
  for (auto _ : state) {
    // Alternating, so that a change of load on the machine hits both alike.
    const auto b = bare_rates(*rt, senders);
    const auto m = mux_rates(*rt, senders);
    bare.per_second += b.per_second;
    bare.per_cpu_second += b.per_cpu_second;
    bare.opened += b.opened;
    mux.per_second += m.per_second;
    mux.per_cpu_second += m.per_cpu_second;
    mux.opened += m.opened;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["mux_per_s"] = mux.per_second / n;
  state.counters["bare_per_s"] = bare.per_second / n;
  state.counters["ratio"] = mux.per_second / bare.per_second;
  state.counters["cpu_ratio"] = mux.per_cpu_second / bare.per_cpu_second;
  state.counters["drained"] = (mux.opened + bare.opened) / (2 * n);
}
BENCHMARK(FastPathReceive)->Iterations(tavo::bench::iterations(10))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TAVO_BENCH_MAIN()
