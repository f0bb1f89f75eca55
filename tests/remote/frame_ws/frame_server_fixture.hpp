#pragma once
// A frame socket server on loopback with fake controller sessions, and a plain TCP client
// with bounded blocking reads for byte-exact checks.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "base/runtime.hpp"
#include "proto/wire/be.hpp"
#include "remote/frame_ws/fake_link.hpp"
#include "remote/frame_ws/frame_server.hpp"
#include "remote/net/socket_timeout.hpp"

namespace tavo::remote::frame_ws::testing {

class FakeClient : public FrameWsClient {
 public:
  FakeClient() : media_(std::make_shared<LatestRemoteFrameStore>()) {}
  bool is_connected() const override { return connected_.load(); }
  Notifier::Subscription subscribe_disconnect(const std::shared_ptr<Waker>& w) override { return down_.subscribe(w); }
  bool is_stream_subscribed() const override { return subscribed.load(); }
  ClientMedia& media() override { return media_; }
  MediaLink& link() override { return link_; }

  void disconnect() {
    connected_ = false;
    link_.connected = false;
    down_.notify();
  }
  std::vector<std::vector<std::uint8_t>> queued() {
    return link_.queued_copy();
  }

  std::atomic<bool> subscribed{false};
  FakeLink link_;

 private:
  std::atomic<bool> connected_{true};
  Notifier down_;
  ClientMedia media_;
};

struct ServerFixture {
  std::unique_ptr<Runtime> rt;
  std::atomic<long long> ticket_clock_offset_ms{0};
  std::atomic<bool> ticket_clock_held{false};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<FrameWsTicketStore> tickets = std::make_shared<FrameWsTicketStore>([this] {
    const auto now = ticket_clock_held.load() ? started : std::chrono::steady_clock::now();
    return now + std::chrono::milliseconds(ticket_clock_offset_ms.load());
  });
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeClient>> table;
  std::uint16_t port = 0;

  explicit ServerFixture(FrameWsLimits limits = {}) {
    rt = std::move(*Runtime::create(2));
    port = spawn_frame_ws_server_on_handle(
        rt->executor(),
        [this](const std::string& host) -> std::shared_ptr<FrameWsClient> {
          std::lock_guard lock(mu);
          auto it = table.find(host);
          return it == table.end() ? nullptr : it->second;
        },
        tickets, limits);
  }
  /// Moves the tickets' clock forward.
  void advance(std::chrono::milliseconds d) { ticket_clock_offset_ms += d.count(); }
  /// Holds the tickets' clock at the fixture's start: a page that a loaded machine starts
  /// slowly still finds its tickets live (their lifetime is not what such a test checks).
  void hold_ticket_clock() { ticket_clock_held = true; }
  std::shared_ptr<FakeClient> add(const std::string& host) {
    auto c = std::make_shared<FakeClient>();
    std::lock_guard lock(mu);
    table[host] = c;
    return c;
  }
};

/// A blocking loopback client whose every read and send gives up after `timeout`.
/// `receive_buffer`: the socket's receive buffer in bytes (0: the system's default).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int timeout_ms = 3000, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    net::set_socket_timeout(fd_, SO_RCVTIMEO, std::chrono::milliseconds(timeout_ms));
    net::set_socket_timeout(fd_, SO_SNDTIMEO, std::chrono::milliseconds(timeout_ms));
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  /// False when the stream failed or the send timed out (errno says which).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// Up to `n` bytes, fewer at end of stream or time-out.
  std::string read_exact(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  /// Everything up to the end of an HTTP head (or what came before the stream ended).
  std::string read_head() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out.push_back(c);
    }
    return out;
  }
  /// True when the peer ended the stream (or reset it) before `timeout`.
  bool sees_end() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0 || errno == ECONNRESET;
  }
  /// One server frame: (opcode, payload); opcode 0xFF when none came.
  std::pair<int, std::string> read_frame() {
    const std::string h = read_exact(2);
    if (h.size() < 2) return {0xFF, {}};
    std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
    if (len == 126) {
      const std::string e = read_exact(2);
      if (e.size() < 2) return {0xFF, {}};
      len = proto::wire::be::u16(reinterpret_cast<const std::uint8_t*>(e.data()));
    } else if (len == 127) {
      const std::string e = read_exact(8);
      if (e.size() < 8) return {0xFF, {}};
      len = proto::wire::be::u64(reinterpret_cast<const std::uint8_t*>(e.data()));
    }
    return {static_cast<std::uint8_t>(h[0]) & 0x0F, read_exact(len)};
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

/// A masked client frame.
inline std::string client_frame(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 65535) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

inline std::string upgrade_request(std::uint16_t port, std::string_view path = "/stream",
                                   std::string_view extra = "Origin: http://127.0.0.1\r\n") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" + std::string(extra) + "\r\n";
}

inline std::string auth_message(std::string_view ticket) {
  return client_frame(1, R"({"op":"auth","ticket":")" + std::string(ticket) + "\"}");
}

}  // namespace tavo::remote::frame_ws::testing
