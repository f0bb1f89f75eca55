// Live video at 1080p: the encoder, the hub serving several viewers from one encode, the
// loopback frame socket, and the whole road from a host's capture to the page, each against
// raw loopback TCP carrying the same bytes.
//
// The frame-socket rows report frames/s and the added latency per frame: the time from
// handing a unit to the controller's frame store until the test client has read the whole
// frame, minus the time raw loopback TCP takes for the same bytes (measured in the same
// run). "h264" rows carry real x264 units of a moving 1080p picture, "rgba" rows raw
// 1920 x 1080 x 4 pictures.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>

#include "base/runtime.hpp"
#include "proto/wire/le.hpp"
#include "remote/client/session.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/server/listener.hpp"
#include "remote/vault/pinned_hosts.hpp"
#include "support/host_fake_backend.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/temp_dir.hpp"
#include "proto/wire/video.hpp"
#include "remote/frame_ws/frame_server.hpp"
#include "remote/h264_vt/encoder.hpp"
#include "remote/h264_vt/i420.hpp"
#include "remote/h264_vt/stream_hub.hpp"

namespace {

using namespace tavo;
using namespace tavo::remote;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 1920, kH = 1080;

Bytes picture(int phase) {
  Bytes px(static_cast<std::size_t>(kW) * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + phase * 3);
      p[1] = static_cast<std::uint8_t>(y * 2 + phase);
      p[2] = static_cast<std::uint8_t>(((x / 64 + y / 64 + phase / 8) & 1) ? 220 : 30);
      p[3] = 255;
    }
  return px;
}

std::vector<Bytes> encoded_units(int n) {
  auto enc = h264_vt::new_with_codec(kW, kH, 60, 12'000'000, false);
  std::vector<Bytes> out;
  for (int i = 0; i < n && enc; ++i) out.push_back((*enc)->encode_rgba(picture(i), kW, kH, false)->bytes);
  return out;
}

void BM_X264Encode1080p(benchmark::State& state) {
  auto enc = h264_vt::new_with_codec(kW, kH, 60, 12'000'000, false);
  std::vector<Bytes> pics;
  for (int i = 0; i < 8; ++i) pics.push_back(picture(i));
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto u = (*enc)->encode_rgba(pics[i++ % pics.size()], kW, kH, false);
    bytes += u->bytes.size();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["unit_kB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / 1000.0;
}
BENCHMARK(BM_X264Encode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion in front of the encoder, alone.
void BM_RgbaToI420_1080p(benchmark::State& state) {
  const Bytes px = picture(0);
  const auto map = h264_vt::make_scale_map(kW, kH, kW, kH);
  Bytes y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state) {
    h264_vt::rgba_to_i420(px, kW, map, {y.data(), u.data(), v.data(), int(kW), int(kW / 2), int(kW / 2)});
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_RgbaToI420_1080p)->Unit(benchmark::kMillisecond);

// ---- the loopback frame socket against raw TCP --------------------------------------

class BenchClient : public frame_ws::FrameWsClient {
 public:
  class Link : public frame_ws::MediaLink {
    bool is_connected() const override { return true; }
    bool try_send_udp_ctrl_now(std::span<const std::uint8_t>) override { return true; }
    bool queue_binary(std::vector<std::uint8_t>) override { return true; }
  };
  BenchClient() : media_(std::make_shared<frame_ws::LatestRemoteFrameStore>()) {}
  bool is_connected() const override { return true; }
  Notifier::Subscription subscribe_disconnect(const std::shared_ptr<Waker>& w) override { return down_.subscribe(w); }
  bool is_stream_subscribed() const override { return true; }
  frame_ws::ClientMedia& media() override { return media_; }
  frame_ws::MediaLink& link() override { return link_; }

 private:
  Notifier down_;
  frame_ws::ClientMedia media_;
  Link link_;
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1, big = 4 << 20;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

bool read_n(int fd, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got, n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads one server frame and returns its payload size.
std::size_t read_ws_frame(int fd, std::vector<std::uint8_t>& buf) {
  std::uint8_t h[10];
  if (!read_n(fd, h, 2)) return 0;
  std::uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    if (!read_n(fd, h, 2)) return 0;
    len = (h[0] << 8) | h[1];
  } else if (len == 127) {
    if (!read_n(fd, h, 8)) return 0;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | h[i];
  }
  buf.resize(len);
  return read_n(fd, buf.data(), len) ? len : 0;
}

// One loopback frame socket with a client that has passed its ticket.
struct SocketRig {
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2));
  std::shared_ptr<frame_ws::FrameWsTicketStore> tickets = std::make_shared<frame_ws::FrameWsTicketStore>();
  std::shared_ptr<BenchClient> client = std::make_shared<BenchClient>();
  int fd = -1;
  std::vector<std::uint8_t> buf;

  SocketRig() {
    const auto port = frame_ws::spawn_frame_ws_server_on_handle(
        rt->executor(), [this](const std::string&) -> std::shared_ptr<frame_ws::FrameWsClient> { return client; },
        tickets);
    fd = connect_loopback(port);
    const std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), 0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    const std::string auth = R"({"op":"auth","ticket":")" + tickets->issue("h") + "\"}";
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | auth.size()), 0, 0, 0, 0};
    frame += auth;
    (void)::send(fd, frame.data(), frame.size(), 0);
    read_ws_frame(fd, buf);  // the cursor
  }
  ~SocketRig() { ::close(fd); }
};

// Raw loopback TCP: a connected pair, the writer on its own thread.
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

// The same bytes over raw loopback TCP, written by a thread that is already running (as
// the frame socket's sender is), from the hand-over to the last byte read.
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
  double seconds(const Bytes& payload) {
    in_.resize(payload.size());
    const auto t = Clock::now();
    {
      std::lock_guard l(mu_);
      job_ = &payload;
    }
    cv_.notify_one();
    read_n(pair_.b, in_.data(), in_.size());
    return std::chrono::duration<double>(Clock::now() - t).count();
  }

 private:
  void run() {
    for (;;) {
      const Bytes* job = nullptr;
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
  const Bytes* job_ = nullptr;
  bool stop_ = false;
  std::thread writer_;
};

void report(benchmark::State& state, double ws_total, double tcp_total, std::size_t frames) {
  state.counters["fps"] = static_cast<double>(frames) / ws_total;
  state.counters["ws_ms"] = ws_total / static_cast<double>(frames) * 1000.0;
  state.counters["tcp_ms"] = tcp_total / static_cast<double>(frames) * 1000.0;
  state.counters["added_ms"] = (ws_total - tcp_total) / static_cast<double>(frames) * 1000.0;
}

// Runs the frame-socket rows: `put(store, seq)` hands one frame to the store and answers
// the payload size the client must read and the bytes raw TCP carries for the same frame.
template <class Put>
void frame_socket_rows(benchmark::State& state, Put put) {
  SocketRig rig;
  RawTcp tcp;
  auto& store = *rig.client->media().frame_store();
  std::uint32_t seq = 0;
  double ws_total = 0, tcp_total = 0;
  std::size_t frames = 0;
  Bytes wire;
  for (auto _ : state) {
    const auto t = Clock::now();
    const std::size_t expect = put(store, ++seq);
    const std::size_t got = read_ws_frame(rig.fd, rig.buf);
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (got != expect) state.SkipWithError("lost a frame");
    wire.resize(expect + 10);  // the same payload and a WebSocket header
    const double raw = tcp.seconds(wire);
    state.SetIterationTime(s);
    ws_total += s, tcp_total += raw, ++frames;
  }
  report(state, ws_total, tcp_total, frames);
}

void BM_FrameSocketH264_1080p(benchmark::State& state) {
  static const auto units = encoded_units(60);
  frame_socket_rows(state, [&](frame_ws::LatestRemoteFrameStore& store, std::uint32_t seq) {
    const Bytes& unit = units[(seq - 1) % units.size()];
    store.store_h264({std::make_shared<const Bytes>(unit), kW, kH, seq, 0, (seq - 1) % units.size() == 0, false});
    return unit.size() + 20;
  });
}
BENCHMARK(BM_FrameSocketH264_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

void BM_FrameSocketRgba_1080p(benchmark::State& state) {
  const auto px = std::make_shared<const Bytes>(picture(1));
  frame_socket_rows(state, [&](frame_ws::LatestRemoteFrameStore& store, std::uint32_t seq) {
    store.store({px, kW, kH, seq, 0});
    return px->size() + 12;
  });
}
BENCHMARK(BM_FrameSocketRgba_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(120);

// ---- the hub: one encode for several viewers ----------------------------------------

class BenchSource : public h264_vt::StreamSource {
 public:
  std::mutex mu;
  std::optional<h264_vt::CapturedFrame> frame;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
  std::optional<std::uint32_t> latest_frame_seq(std::string_view) override {
    std::lock_guard l(mu);
    return frame ? std::optional(frame->seq) : std::nullopt;
  }
  std::optional<h264_vt::CapturedFrame> latest_rgba_frame(std::string_view) override {
    std::lock_guard l(mu);
    return frame;
  }
  std::shared_ptr<Notifier> frame_notify(std::string_view) override { return notifier; }
  std::optional<std::uint16_t> last_capture_tenths_ms(std::string_view) override { return std::nullopt; }
  void wake_capture(std::string_view, std::uint32_t) override {}
  void request_h264_keyframe(std::string_view) override {}
  void set_h264_bitrate(std::string_view, std::uint32_t) override {}
  void set_h264_fps(std::string_view, std::uint32_t) override {}
  void set_h264_max_height(std::string_view, std::uint32_t) override {}
  void set_preferred_stream_h264(std::string_view, bool) override {}
  void set_preferred_stream_hevc(std::string_view, bool) override {}
};

void BM_HubCaptureToAllViewers_1080p(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  auto rt = std::move(*Runtime::create(2));
  Runtime::Enter enter(rt.get());
  auto source = std::make_shared<BenchSource>();
  std::vector<std::shared_ptr<const Bytes>> pics;
  for (int i = 0; i < 8; ++i) pics.push_back(std::make_shared<const Bytes>(picture(i)));
  auto hub = h264_vt::SharedStreamHub::for_backend(source);
  std::uint32_t seq = 1;
  {
    std::lock_guard l(source->mu);
    source->frame = h264_vt::CapturedFrame{kW, kH, seq, 0, pics[0]};
  }
  h264_vt::SharedSubscriberPrefs p;
  p.fps = 144;
  p.bitrate = 12'000'000;
  p.wants_h264 = p.uses_shared_encoder = true;
  std::vector<std::string> ids;
  std::vector<std::uint32_t> last(static_cast<std::size_t>(viewers), 0);
  for (int v = 0; v < viewers; ++v) ids.push_back("v" + std::to_string(v)), hub->sync_subscriber(ids.back(), "t", p, false);
  for (auto _ : state) {
    const auto t = Clock::now();
    int done = 0;
    std::vector<bool> have(static_cast<std::size_t>(viewers), false);
    while (done < viewers && Clock::now() - t < std::chrono::seconds(5)) {
      for (int v = 0; v < viewers; ++v) {
        if (have[v]) continue;
        if (auto u = hub->take_shared_frame(ids[v], "t", last[v])) {
          last[v] = u->out_seq;
          hub->mark_shared_frame_sent(ids[v], "t", u->out_seq);
          have[v] = true;
          ++done;
        }
      }
      if (done < viewers) std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    {
      std::lock_guard l(source->mu);
      source->frame = h264_vt::CapturedFrame{kW, kH, ++seq, 0, pics[seq % pics.size()]};
    }
    source->notifier->notify();
  }
  for (const auto& id : ids) hub->remove_session(id);
  state.counters["viewers"] = viewers;
}
BENCHMARK(BM_HubCaptureToAllViewers_1080p)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(120);


// ---- the whole road: host capture to the page ---------------------------------------
// A host server whose device captures 1080p RGBA pictures 60 times a second, our
// controller session to it (sealed records over TCP), the controller's ingest and frame
// store, and the frame socket to a test page that acknowledges each unit, as the real
// front-end does. It all runs in a network namespace of its own. The H.264 row dials the
// host at 10.88.0.1, an address on the namespace's loopback device that is no loopback
// address, so the host serves the viewer as any LAN viewer (hub, x264); the RGBA row
// dials 127.0.0.1, and a loopback host sends its raw RGBA pictures as they are.
//
// Each frame is timed from its capture to the page's reading its last byte; raw loopback
// TCP carries the page's bytes of the same frame in the same namespace. Captures come on a
// 60 Hz clock: fps is what reached the page per second (60 when the road keeps up).

class RoadBackend : public test::FakeHostBackend {
 public:
  std::vector<std::shared_ptr<const Bytes>> pictures;
  std::optional<remote::server::RgbaFrame> latest_rgba_frame(std::string_view) override {
    const std::uint32_t s = frame_seq.load();
    if (s == 0) return std::nullopt;
    remote::server::RgbaFrame f;
    f.width = kW;
    f.height = kH;
    f.seq = s;
    f.rgba = pictures[s % pictures.size()];
    return f;
  }
};

asio::awaitable<Result<void>> subscribe_road(remote::client::TrpRemoteClient& s, bool h264) {
  std::string target = "display-1";
  std::vector<proto::records::VideoFrameCodec> codecs = {h264 ? proto::records::VideoFrameCodec::H264AnnexB
                                                              : proto::records::VideoFrameCodec::ZlibRgba};
  co_return co_await remote::client::subscribe_stream_with_codecs(s, std::move(target), 60, std::move(codecs));
}

// Sends one masked client frame (mask key 0) from the page.
void page_send(int fd, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(0x80 | opcode), static_cast<std::uint8_t>(0x80 | payload.size()),
                                 0, 0, 0, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
}

struct Road {
  const bool h264;
  std::string error;
  std::unique_ptr<test::NetNs> ns;
  std::unique_ptr<test::NsRuntime> rt;
  std::shared_ptr<RoadBackend> backend = std::make_shared<RoadBackend>();
  std::shared_ptr<remote::server::ShutdownSignal> shutdown = std::make_shared<remote::server::ShutdownSignal>();
  std::shared_ptr<remote::client::TrpRemoteClient> session;
  std::unique_ptr<RawTcp> tcp;
  int page = -1;
  std::vector<std::uint8_t> buf;
  std::uint32_t page_seq = 0;  // the last picture or unit the page read
  std::uint32_t unit_height = 0;

  explicit Road(bool with_h264) : h264(with_h264) {
    auto made = test::NetNs::create("vroad");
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
    static const bool pinned = (remote::vault::init_global_pinned_hosts(dir.path()), true);
    (void)pinned;
    for (int i = 0; i < 8; ++i) backend->pictures.push_back(std::make_shared<const Bytes>(picture(i)));
    backend->pin = "246810";
    backend->identity.host_id = h264 ? "host-road-h264" : "host-road-rgba";
    proto::records::RemoteTargetSummary target;
    target.id = "display-1";
    target.status = "running";
    target.resolution = {kW, kH};
    backend->targets = {target};
    backend->notifier = std::make_shared<Notifier>();
    backend->frame_seq = 1;
    rt = std::make_unique<test::NsRuntime>(*ns);
    const std::string host_ip = h264 ? "10.88.0.1" : "127.0.0.1";
    Result<std::uint16_t> port = fail("not started");
    auto tickets = std::make_shared<frame_ws::FrameWsTicketStore>();
    std::uint16_t frame_port = 0;
    rt->with_current([&] { port = remote::server::spawn_trp_host_server(host_ip + ":0", backend, shutdown, {}); });
    if (!port) {
      error = port.error();
      return;
    }
    remote::client::ConnectRequest req;
    req.address = host_ip + ":" + std::to_string(*port);
    req.client_name = "Bench Phone";
    req.client_platform = "ios";
    req.secret.emplace("246810");
    auto connected = rt->run(remote::client::TrpRemoteClient::connect_with_account(std::move(req)));
    if (!connected) {
      error = connected.error();
      return;
    }
    session = *connected;
    const std::string host_id = session->host_id();
    rt->with_current([&] {  // the socket is made in the namespace
      frame_port = frame_ws::spawn_frame_ws_server_on_handle(
          rt->runtime().executor(),
          [host_id, weak = std::weak_ptr<remote::client::TrpRemoteClient>(session)](
              const std::string& id) -> std::shared_ptr<frame_ws::FrameWsClient> {
            return id == host_id ? weak.lock() : nullptr;
          },
          tickets);
    });
    if (auto sub = rt->run(subscribe_road(*session, h264)); !sub) {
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

  // Reads what has already arrived (units of earlier captures); how many units that was.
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

  // Reads until a picture or unit newer than the last one has arrived; false when none came.
  bool read_new() {
    for (int i = 0; i < 1000; ++i) {
      const auto got = read_one();
      if (!got) return false;
      if (*got) return true;
    }
    return false;
  }

  // Reads one frame, acknowledging units as the front-end does: whether it was a new
  // picture or unit, none when the socket failed.
  std::optional<bool> read_one() {
    const std::size_t n = read_ws_frame(page, buf);
    if (n == 0) return std::nullopt;
    std::uint32_t seq = 0;
    if (h264 && n > 20 && std::memcmp(buf.data(), "H264", 4) == 0) {
      seq = proto::wire::le::u32(buf.data() + 12);
      unit_height = proto::wire::le::u32(buf.data() + 8);
      proto::wire::VideoFrameAck ack;
      ack.frame_seq = seq;
      ack.render_delay_ms = 2;
      page_send(page, 2, proto::wire::VideoFrameAck::encode(ack));
    } else if (!h264 && n == 12 + std::size_t{kW} * kH * 4) {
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
    shutdown->set(true);
    rt.reset();
  }
};

void whole_road_rows(benchmark::State& state, bool h264) {
  Road road(h264);
  if (!road.error.empty()) return state.SkipWithError(road.error.c_str());
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
  std::vector<double> latencies;
  double road_total = 0, tcp_total = 0;
  std::uint32_t capture = 1;
  int late_units = 0;  // units that came after their capture's time was taken (should be none)
  const auto first = Clock::now() + period;
  auto tick = first;
  for (auto _ : state) {
    std::this_thread::sleep_until(tick);
    late_units += road.drain();
    const auto t = Clock::now();
    road.backend->frame_seq = ++capture;
    road.backend->notifier->notify();
    if (!road.read_new()) return state.SkipWithError("a picture was lost on the road");
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    state.SetIterationTime(s);
    const Bytes wire(road.buf.size() + 10);  // the page's bytes: payload and frame header
    road_total += s, tcp_total += road.tcp->seconds(wire);
    latencies.push_back(s);
    tick += period;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - first).count();
  const auto frames = static_cast<double>(latencies.size());
  std::sort(latencies.begin(), latencies.end());
  state.counters["fps"] = frames / elapsed;
  state.counters["road_ms"] = road_total / frames * 1000.0;
  state.counters["tcp_ms"] = tcp_total / frames * 1000.0;
  state.counters["added_ms"] = (road_total - tcp_total) / frames * 1000.0;
  state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100] * 1000.0;
  state.counters["ratio"] = road_total / tcp_total;
  state.counters["late"] = late_units;
  if (h264) state.counters["unit_h"] = road.unit_height;
}

void BM_WholeRoadH264_1080p(benchmark::State& state) { whole_road_rows(state, true); }
BENCHMARK(BM_WholeRoadH264_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

void BM_WholeRoadRgba_1080p(benchmark::State& state) { whole_road_rows(state, false); }
BENCHMARK(BM_WholeRoadRgba_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
