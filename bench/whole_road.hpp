#pragma once
// The whole road of live video, shared by the benchmarks that run it: a host server (any
// backend), our controller session to it (sealed records over TCP), the controller's ingest
// and frame store, and the frame socket to a test page that acknowledges each unit as the
// real front-end does, all in a network namespace of its own; and raw loopback TCP carrying
// the page's bytes of the same frame, as the reference.
//
// An "h264" road dials the host at 10.88.0.1, an address on the namespace's loopback device
// that is no loopback address, so the host serves the viewer as any LAN viewer (hub, x264);
// an RGBA road dials 127.0.0.1, and a loopback host sends its raw RGBA pictures as they are.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "base/runtime.hpp"
#include "bench_support.hpp"
#include "proto/wire/be.hpp"
#include "proto/wire/le.hpp"
#include "proto/wire/video.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/frame_ws/frame_server.hpp"
#include "remote/net/socket_timeout.hpp"
#include "remote/server/listener.hpp"
#include "support/host_fake_backend.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavo::bench {

using RoadClock = std::chrono::steady_clock;
using RoadBytes = std::vector<std::uint8_t>;

/// A moving test picture of `w` x `h` RGBA pixels.
inline RoadBytes road_picture(std::uint32_t w, std::uint32_t h, int phase) {
  RoadBytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + phase * 3);
      p[1] = static_cast<std::uint8_t>(y * 2 + phase);
      p[2] = static_cast<std::uint8_t>(((x / 64 + y / 64 + phase / 8) & 1) ? 220 : 30);
      p[3] = 255;
    }
  return px;
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1, big = 4 << 20;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  remote::net::set_socket_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(5));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline bool read_n(int fd, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got, n -= static_cast<std::size_t>(got);
  }
  return true;
}

/// Reads one server frame and returns its payload size.
inline std::size_t read_ws_frame(int fd, std::vector<std::uint8_t>& buf) {
  std::uint8_t h[10];
  if (!read_n(fd, h, 2)) return 0;
  std::uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    if (!read_n(fd, h, 2)) return 0;
    len = proto::wire::be::u16(h);
  } else if (len == 127) {
    if (!read_n(fd, h, 8)) return 0;
    len = proto::wire::be::u64(h);
  }
  buf.resize(len);
  return read_n(fd, buf.data(), len) ? len : 0;
}

/// Sends one masked client frame (mask key 0) from the page.
inline void page_send(int fd, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(0x80 | opcode), static_cast<std::uint8_t>(0x80 | payload.size()),
                                 0, 0, 0, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
}

/// Raw loopback TCP: a connected pair, the writer on its own thread.
struct TcpPair {
  int a = -1, b = -1;
  TcpPair() {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(l, 1);
    socklen_t len = sizeof addr;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    b = connect_loopback(ntohs(addr.sin_port));
    a = ::accept(l, nullptr, nullptr);
    int one = 1, big = 4 << 20;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::close(l);
  }
  ~TcpPair() {
    ::close(a);
    ::close(b);
  }
};

/// The same bytes over raw loopback TCP, written by a thread that is already running (as
/// the frame socket's sender is), from the hand-over to the last byte read.
class RawTcp {
 public:
  RawTcp() : writer_([this] { run(); }) {}
  ~RawTcp() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    writer_.join();
  }
  double seconds(const RoadBytes& payload) {
    in_.resize(payload.size());
    const auto t = RoadClock::now();
    {
      std::lock_guard l(mu_);
      job_ = &payload;
    }
    cv_.notify_one();
    read_n(pair_.b, in_.data(), in_.size());
    return std::chrono::duration<double>(RoadClock::now() - t).count();
  }

 private:
  void run() {
    for (;;) {
      const RoadBytes* job = nullptr;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || job_ != nullptr; });
        if (stop_) return;
        job = std::exchange(job_, nullptr);
      }
      std::size_t off = 0;
      while (off < job->size()) {
        const ssize_t n = ::send(pair_.a, job->data() + off, job->size() - off, 0);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
  }
  TcpPair pair_;
  std::vector<std::uint8_t> in_;
  std::mutex mu_;
  std::condition_variable cv_;
  const RoadBytes* job_ = nullptr;
  bool stop_ = false;
  std::thread writer_;
};

/// A host device over the tests' fake backend whose capture is picture `frame_seq` of
/// eight moving `width` x `height` pictures.
class RoadBackend : public test::FakeHostBackend {
 public:
  std::uint32_t width = 0, height = 0;
  std::vector<std::shared_ptr<const RoadBytes>> pictures;
  std::optional<remote::video::CapturedFrame> latest_rgba_frame(std::string_view) override {
    const std::uint32_t s = frame_seq.load();
    if (s == 0) return std::nullopt;
    remote::video::CapturedFrame f;
    f.width = width;
    f.height = height;
    f.seq = s;
    f.rgba = pictures[s % pictures.size()];
    return f;
  }
};

/// A fake-backend host of one target "display-1" with PIN "246810".
inline std::shared_ptr<RoadBackend> road_backend(std::uint32_t w, std::uint32_t h, std::string host_id) {
  auto backend = std::make_shared<RoadBackend>();
  backend->width = w;
  backend->height = h;
  for (int i = 0; i < 8; ++i) backend->pictures.push_back(std::make_shared<const RoadBytes>(road_picture(w, h, i)));
  backend->pin = "246810";
  backend->identity.host_id = std::move(host_id);
  proto::records::RemoteTargetSummary target;
  target.id = "display-1";
  target.status = "running";
  target.resolution = {w, h};
  backend->targets = {target};
  backend->notifier = std::make_shared<Notifier>();
  backend->frame_seq = 1;
  return backend;
}

/// What a road runs: the picture size, the codec, the target and the PIN to dial with.
struct RoadSetup {
  bool h264 = false;
  std::uint32_t width = 0, height = 0;
  std::string target;
  std::string pin;
  std::string ns_label = "vroad";
};

/// One whole road. `start_host(host_ip)` starts the host server on the namespace's runtime
/// (it is current) and answers its port; `stop_host()` ends it.
struct Road {
  const RoadSetup setup;
  std::string error;
  std::unique_ptr<test::NetNs> ns;
  std::unique_ptr<test::NsRuntime> rt;
  std::function<void()> stop_host;
  std::shared_ptr<remote::client::TrpRemoteClient> session;
  std::unique_ptr<RawTcp> tcp;
  int page = -1;
  std::vector<std::uint8_t> buf;
  std::uint32_t page_seq = 0;  // the last picture or unit the page read
  std::uint32_t unit_height = 0;

  Road(RoadSetup s, const std::function<Result<std::uint16_t>(const std::string&)>& start_host,
       std::function<void()> stop)
      : setup(std::move(s)), stop_host(std::move(stop)) {
    auto made = test::NetNs::create(setup.ns_label);
    if (auto* why = std::get_if<std::string>(&made)) {
      error = *why;
      return;
    }
    ns = std::move(std::get<0>(made));
    if (auto e = ns->ip({"addr", "add", "10.88.0.1/32", "dev", "lo"}); !e.empty()) {
      error = e;
      return;
    }
    static test::TempDir dir("tavo-road-bench");
    rt = std::make_unique<test::NsRuntime>(*ns);
    const std::string host_ip = setup.h264 ? "10.88.0.1" : "127.0.0.1";
    Result<std::uint16_t> port = fail("not started");
    auto tickets = std::make_shared<remote::frame_ws::FrameWsTicketStore>();
    std::uint16_t frame_port = 0;
    rt->with_current([&] { port = start_host(host_ip); });
    if (!port) {
      error = port.error();
      return;
    }
    remote::client::ConnectRequest req;
    req.controller = std::make_shared<remote::client::ControllerContext>(dir.path());
    req.address = host_ip + ":" + std::to_string(*port);
    req.client_name = "Bench Phone";
    req.client_platform = "ios";
    req.secret.emplace(setup.pin);
    auto connected = rt->run(remote::client::TrpRemoteClient::connect_with_account(std::move(req)));
    if (!connected) {
      error = connected.error();
      return;
    }
    session = *connected;
    const std::string host_id = session->host_id();
    rt->with_current([&] {  // the socket is made in the namespace
      frame_port = remote::frame_ws::spawn_frame_ws_server_on_handle(
          rt->runtime().executor(),
          [host_id, weak = std::weak_ptr<remote::client::TrpRemoteClient>(session)](
              const std::string& id) -> std::shared_ptr<remote::frame_ws::FrameWsClient> {
            return id == host_id ? weak.lock() : nullptr;
          },
          tickets);
    });
    if (auto sub = rt->run(subscribe()); !sub) {
      error = sub.error();
      return;
    }
    ns->run_in([&] {
      page = connect_loopback(frame_port);
      tcp = std::make_unique<RawTcp>();
    });
    const std::string up = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(frame_port) +
                           "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    (void)::send(page, up.data(), up.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(page, &c, 1, 0) == 1) head.push_back(c);
    const std::string auth = R"({"op":"auth","ticket":")" + tickets->issue(host_id) + "\"}";
    if (!head.starts_with("HTTP/1.1 101")) {
      error = "the frame socket refused the page: " + head.substr(0, head.find('\r'));
      return;
    }
    page_send(page, 1, {reinterpret_cast<const std::uint8_t*>(auth.data()), auth.size()});
    if (!read_new()) error = "no first picture reached the page";
  }

  asio::awaitable<Result<void>> subscribe() {
    std::string target = setup.target;
    std::vector<proto::records::VideoFrameCodec> codecs = {setup.h264 ? proto::records::VideoFrameCodec::H264AnnexB
                                                                     : proto::records::VideoFrameCodec::ZlibRgba};
    co_return co_await remote::client::subscribe_stream_with_codecs(*session, std::move(target), 60, std::move(codecs));
  }

  /// Reads what has already arrived (units of earlier captures); how many units that was.
  int drain() {
    int units = 0;
    char probe;
    while (::recv(page, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      const auto got = read_one();
      if (!got) break;
      units += *got;
    }
    return units;
  }

  /// Reads until a picture or unit newer than the last one has arrived; false when none came.
  bool read_new() {
    for (int i = 0; i < 1000; ++i) {
      const auto got = read_one();
      if (!got) return false;
      if (*got) return true;
    }
    return false;
  }

  /// Reads one frame, acknowledging units as the front-end does: whether it was a new
  /// picture or unit, none when the socket failed.
  std::optional<bool> read_one() {
    const std::size_t n = read_ws_frame(page, buf);
    if (n == 0) return std::nullopt;
    std::uint32_t seq = 0;
    if (setup.h264 && n > 20 && std::memcmp(buf.data(), "H264", 4) == 0) {
      seq = proto::wire::le::u32(buf.data() + 12);
      unit_height = proto::wire::le::u32(buf.data() + 8);
      proto::wire::VideoFrameAck ack;
      ack.frame_seq = seq;
      ack.render_delay_ms = 2;
      page_send(page, 2, proto::wire::VideoFrameAck::encode(ack));
    } else if (!setup.h264 && n == 12 + std::size_t{setup.width} * setup.height * 4) {
      seq = proto::wire::le::u32(buf.data() + 8);
    }
    if (seq <= page_seq) return false;
    page_seq = seq;
    return true;
  }

  ~Road() {
    if (page >= 0) ::close(page);
    tcp.reset();
    if (session) {
      session->disconnect();
      // The page's socket session lets go of the controller session on the runtime.
      for (int i = 0; i < 400 && session.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      session.reset();
    }
    if (stop_host) stop_host();
    rt.reset();
  }
};

/// Runs the rows of a road: captures on a 60 Hz clock (`capture(n)` makes capture n and
/// wakes the host), each timed from its capture to the page's reading its last byte; raw
/// loopback TCP carries the page's bytes of the same frame. fps is what reached the page
/// per second (60 when the road keeps up).
inline void whole_road_rows(benchmark::State& state, Road& road, const std::function<void(std::uint32_t)>& capture) {
  if (!road.error.empty()) return state.SkipWithError(road.error.c_str());
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
  std::vector<double> latencies, added;
  double road_total = 0, tcp_total = 0;
  std::uint32_t n = 1;
  int late_units = 0;  // units that came after their capture's time was taken (should be none)
  const auto first = RoadClock::now() + period;
  auto tick = first;
  for (auto _ : state) {
    std::this_thread::sleep_until(tick);
    late_units += road.drain();
    const auto t = RoadClock::now();
    capture(++n);
    if (!road.read_new()) return state.SkipWithError("a picture was lost on the road");
    const double s = std::chrono::duration<double>(RoadClock::now() - t).count();
    state.SetIterationTime(s);
    const RoadBytes wire(road.buf.size() + 10);  // the page's bytes: payload and frame header
    const double tcp_s = road.tcp->seconds(wire);
    road_total += s, tcp_total += tcp_s;
    latencies.push_back(s);
    added.push_back(s - tcp_s);
    tick += period;
  }
  const double elapsed = std::chrono::duration<double>(RoadClock::now() - first).count();
  const auto frames = static_cast<double>(latencies.size());
  std::sort(latencies.begin(), latencies.end());
  state.counters["fps"] = frames / elapsed;
  state.counters["road_ms"] = road_total / frames * 1000.0;
  state.counters["tcp_ms"] = tcp_total / frames * 1000.0;
  state.counters["added_ms"] = (road_total - tcp_total) / frames * 1000.0;
  state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100] * 1000.0;
  // The added latency per frame at the 95th percentile: the road's time less raw TCP's for
  // the same bytes, frame by frame.
  state.counters["p95_added_ms"] = percentile(added, 0.95) * 1000.0;
  state.counters["ratio"] = road_total / tcp_total;
  state.counters["late"] = late_units;
  if (road.setup.h264) state.counters["unit_h"] = road.unit_height;
}

/// The rows of a road from a host over the tests' fake device backend (captures in memory):
/// the live-video pipeline at `w` x `h`.
inline void fake_backend_road_rows(benchmark::State& state, std::uint32_t w, std::uint32_t h, bool h264,
                                   const std::string& host_id) {
  auto backend = road_backend(w, h, host_id);
  auto shutdown = std::make_shared<WatchFlag>();
  Road road({h264, w, h, "display-1", "246810"}, [&](const std::string& ip) {
    return remote::server::spawn_trp_host_server(ip, 0, backend, shutdown, {});
  }, [shutdown] { shutdown->set(true); });
  whole_road_rows(state, road, [&](std::uint32_t n) {
    backend->frame_seq = n;
    backend->notifier->notify();
  });
}

}  // namespace tavo::bench
