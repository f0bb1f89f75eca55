// Hostile and vanishing controllers against the local host program: the host answers
// nothing before the encryption handshake, cuts a peer that makes it queue replies the
// peer never reads (before and after admission), notices a controller that goes silent in
// the middle of a video stream, and gives every such connection's descriptors back. The
// host's memory is read from the kernel (its allocator keeps only a small quarantine, so
// resident memory follows what it holds).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "remote/client/controller_context.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/ws/frame.hpp"
#include "support/agent_host_process.hpp"
#include "support/scripted_client_controller.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace client = remote::client;
namespace fs = std::filesystem;

constexpr const char* kPin = "246810";
// What the host may grow by while a hostile peer works on it: its budgets and socket
// buffers, far below what queueing without a limit reaches in the same time (hundreds of
// MiB in the 15 s before the cut). Under the address sanitizer the host's resident growth
// with a peer that never reads its replies is about 64 MB on an idle machine and up to
// 70 MB on a loaded one (allocator caches keep freed churn resident), hence the margin.
constexpr std::size_t kGrowthLimit = 96u << 20;
// The host's bounds, shortened from its 10 s on bytes its peer does not acknowledge and its
// 15 s on an admitted controller that sends nothing (which pings every 2 s: the margin is
// for a loaded machine's late timers).
constexpr std::chrono::milliseconds kWriteDeadline{1000};
constexpr std::chrono::milliseconds kIdleLimit{6000};

std::string asan_options_with_small_quarantine() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited ? inherited : "";
  if (!options.empty()) options += ':';
  return "ASAN_OPTIONS=" + options + "quarantine_size_mb=8";
}

// Ping frames as a controller sends them (masked), many to one write.
std::vector<std::uint8_t> ping_flood_chunk() {
  const std::vector<std::uint8_t> payload(125, 'p');
  const std::string one = remote::ws::encode_ws_frame(remote::ws::opcode::ping, payload,
                                                      std::array<std::uint8_t, 4>{1, 2, 3, 4});
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < 500; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
  return chunk;
}

// Samples the host's resident memory while a flood runs.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid), base_(resident_bytes(pid)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), resident_bytes(pid_));
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~RssWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t growth() const { return peak_ > base_ ? peak_ - base_ : 0; }

 private:
  pid_t pid_;
  std::size_t base_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// A TCP proxy on loopback for one connection that can be told to stop forwarding: both
/// of its connections then stay open and nothing moves, like a peer that dropped off the
/// network. It tells when the host's side of it goes away.
class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t to_port) : to_port_(to_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, client_fd_, host_fd_})
      if (fd >= 0) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  void stall() { stalled_ = true; }
  bool host_side_closed() const { return host_closed_; }

 private:
  void run() {
    // Bounded: the proxy lives at most two minutes.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (client_fd_ < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) accept_one();
        continue;
      }
      if (stalled_) {
        // Nothing is read or written; only the host's end of the connection is watched.
        pollfd p{host_fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, 50) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) host_closed_ = true;
        continue;
      }
      pollfd p[2] = {{client_fd_, POLLIN, 0}, {host_fd_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        const int to = i == 0 ? host_fd_ : client_fd_;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += w;
        }
      }
    }
  }
  void accept_one() {
    client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    host_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(host_fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::uint16_t to_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int host_fd_ = -1;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> host_closed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HostHostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "hostile-peer");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    // What the tests look at is the cut itself, not the program's real bounds.
    host_ = HostProcess::start(dir_.path() / "host",
                               {"--write-deadline-ms", std::to_string(kWriteDeadline.count()), "--idle-limit-ms",
                                std::to_string(kIdleLimit.count())},
                               {asan_options_with_small_quarantine()});
    ASSERT_TRUE(host_) << "the host program did not start";
    url_ = host_->url();
  }
  void TearDown() override {
    if (host_) EXPECT_TRUE(host_->stop());
  }

  template <class T>
  T on_runtime(asio::awaitable<T> work, std::chrono::seconds limit = 60s) {
    auto done = asio::co_spawn(asio::make_strand(rt_->executor()), std::move(work), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return done.get();
  }

  pid_t host_pid() const { return host_->child->pid(); }

  /// The host's descriptor count once its services have started: the LAN responder and its
  /// runtime open theirs a moment after the listener answers, later still on a busy machine.
  /// Unchanged for a second, or what it is after 15 s.
  int settled_descriptors() const {
    int last = open_descriptors(host_pid());
    for (int same = 0, i = 0; same < 10 && i < 150; ++i) {
      std::this_thread::sleep_for(100ms);
      const int now = open_descriptors(host_pid());
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  /// Whether the host's descriptor count comes back down to `baseline` within 30 s.
  bool descriptors_back_to(int baseline) const {
    // The host's own bounds plus room for a loaded machine: 30 s.
    for (int i = 0; i < 600; ++i) {
      if (open_descriptors(host_pid()) <= baseline) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir_{"tavo-hostile-peer"};
  std::unique_ptr<Runtime> rt_;
  std::optional<HostProcess> host_;
  std::string url_;
};

/// Writes ping floods without reading anything until a write fails (the host cut the
/// connection: true) or `limit` passes (false).
asio::awaitable<bool> flood_pings(ScriptedController& c, std::chrono::seconds limit) {
  const auto chunk = ping_flood_chunk();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto wrote = co_await with_timeout(c.conn().stream().write_all(chunk),
                                       until - std::chrono::steady_clock::now(),
                                       net::IoError{net::IoErrorKind::timed_out, "flood time is up"});
    if (!wrote) co_return wrote.error().kind != net::IoErrorKind::timed_out;
  }
  co_return false;
}

TEST_F(HostHostilePeers, NothingAnswersPingsBeforeTheHandshake) {
  // Pings, then the handshake's first frame: the host's first frame back is its handshake
  // reply, with no pong ahead of it.
  const bool silent = on_runtime([&]() -> asio::awaitable<bool> {
    auto c = co_await ScriptedController::open(url_);
    if (!c) co_return false;
    for (int i = 0; i < 3; ++i) (void)co_await c->conn().write_frame(remote::ws::opcode::ping, {});
    co_return co_await c->handshake();
  }());
  EXPECT_TRUE(silent) << "the host spoke before the handshake";
}

TEST_F(HostHostilePeers, PingFloodThatNeverReadsIsCutAndReleased) {
  const int fds_before = settled_descriptors();
  RssWatch rss(host_pid());
  const bool cut = on_runtime([&]() -> asio::awaitable<bool> {
    auto c = co_await ScriptedController::open_e2ee(url_);
    if (!c) co_return false;
    co_return co_await flood_pings(*c, 30s);
  }());
  rss.stop();
  EXPECT_TRUE(cut) << "the host kept queueing pongs for a peer that reads nothing";
  EXPECT_LT(rss.growth(), kGrowthLimit);
  EXPECT_TRUE(descriptors_back_to(fds_before)) << descriptor_targets(host_pid());
}

TEST_F(HostHostilePeers, AdmittedControllerThatNeverReadsIsCutAndReleased) {
  const int fds_before = settled_descriptors();
  std::optional<RssWatch> rss;
  const bool cut = on_runtime([&]() -> asio::awaitable<bool> {
    auto c = co_await ScriptedController::open_e2ee(url_);
    if (!c) co_return false;
    HelloOptions o;
    o.pin = kPin;
    if (!co_await c->send_request(c->hello(o), 0)) co_return false;
    HostSaid welcome = co_await c->next_event();
    if (!welcome.as<msg::evt::Welcome>()) co_return false;
    rss.emplace(host_pid());
    // Requests whose replies are never read, until the host gives up on this peer: a write
    // deadline after its writes stop moving, which they do once this side's small receive
    // buffer is full. The bound only ends a host that never does.
    if (auto* socket = remote::net::tcp_socket_of(c->conn().stream()))
      socket->set_option(asio::socket_base::receive_buffer_size(16'384));
    const auto until = std::chrono::steady_clock::now() + 50s;
    for (std::uint64_t id = 1; std::chrono::steady_clock::now() < until; ++id) {
      auto sent = co_await with_timeout(
          [](ScriptedController& c, std::uint64_t id) -> asio::awaitable<net::IoResult<bool>> {
            co_return co_await c.send_request(list_targets(), id);
          }(*c, id),
          until - std::chrono::steady_clock::now(), net::IoError{net::IoErrorKind::timed_out, "time is up"});
      if (!sent) co_return false;
      if (!*sent) co_return true;
    }
    co_return false;
  }());
  ASSERT_TRUE(rss);
  rss->stop();
  EXPECT_TRUE(cut) << "the host kept answering a controller that reads nothing";
  EXPECT_LT(rss->growth(), kGrowthLimit);
  EXPECT_TRUE(descriptors_back_to(fds_before)) << descriptor_targets(host_pid());
}

TEST_F(HostHostilePeers, ControllerThatFallsSilentMidVideoIsDropped) {
  const int fds_before = settled_descriptors();
  StallingProxy proxy(host_->port);
  ASSERT_NE(proxy.port(), 0);
  client::ConnectRequest r;
  r.controller = std::make_shared<client::ControllerContext>(dir_.path() / "controller");
  r.address = "127.0.0.1:" + std::to_string(proxy.port());
  r.client_name = "Vanishing Controller";
  r.client_platform = "linux";
  r.secret.emplace(kPin);
  auto session = on_runtime(client::TrpRemoteClient::connect_with_account(std::move(r)));
  ASSERT_TRUE(session) << session.error();
  auto subscribed = on_runtime([&]() -> asio::awaitable<Result<void>> {
    std::vector<proto::records::VideoFrameCodec> codecs = {proto::records::VideoFrameCodec::ZlibRgba};
    co_return co_await client::subscribe_stream_with_codecs(**session, "primary", 30, std::move(codecs));
  }());
  ASSERT_TRUE(subscribed) << subscribed.error();
  bool picture = false;
  for (int i = 0; i < 1000 && !picture; ++i) {
    picture = static_cast<bool>((*session)->media().frame_store()->latest());
    if (!picture) std::this_thread::sleep_for(10ms);  // bounded to 10 s
  }
  ASSERT_TRUE(picture) << "no video reached the controller";

  proxy.stall();
  // The host's idle limit after login; well before TCP would give up.
  bool dropped = false;
  for (int i = 0; i < 300 && !dropped; ++i) {
    dropped = proxy.host_side_closed();
    if (!dropped) std::this_thread::sleep_for(100ms);  // bounded to 30 s
  }
  EXPECT_TRUE(dropped) << "the host kept the session of a silent controller";
  (*session)->disconnect();
  EXPECT_TRUE(descriptors_back_to(fds_before)) << descriptor_targets(host_pid());
}

}  // namespace
}  // namespace tavo::test
