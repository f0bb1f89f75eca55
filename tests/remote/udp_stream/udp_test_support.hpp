#pragma once
// Shared by the UDP tests: a raw datagram peer on loopback (a blocking socket with a time
// limit on every receive) and byte pumps over a reliable stream.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "remote/udp_stream/stream.hpp"
#include "remote/net/net_test_support.hpp"
#include "remote/net/socket_timeout.hpp"

namespace tavo::remote::udp_test {

using namespace std::chrono_literals;
using udp::UdpEndpoint;
namespace asio = boost::asio;

/// A plain UDP socket bound to 127.0.0.1 (or the given address) with an ephemeral port.
class RawUdpPeer {
 public:
  explicit RawUdpPeer(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = ::inet_addr(ip);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint_ = UdpEndpoint(asio::ip::make_address_v4(ip), ntohs(a.sin_port));
  }
  ~RawUdpPeer() { ::close(fd_); }
  RawUdpPeer(const RawUdpPeer&) = delete;
  RawUdpPeer& operator=(const RawUdpPeer&) = delete;

  const UdpEndpoint& endpoint() const { return endpoint_; }

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    UdpEndpoint from;
  };
  /// The next datagram, or nothing after `limit` (by default a bound for a failing run
  /// only, generous for a loaded machine: a test that expects silence names its own).
  std::optional<Datagram> recv(std::chrono::milliseconds limit = 20s) {
    net::set_socket_timeout(fd_, SO_RCVTIMEO, limit);
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return Datagram{std::move(buf), UdpEndpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port))};
  }
  /// The next datagram whose type byte is `type`, skipping others; nothing after `limit`.
  std::optional<Datagram> recv_type(std::uint8_t type, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto d = recv(std::max(left, 1ms));
      if (!d) return std::nullopt;
      if (d->bytes.size() > 2 && d->bytes[2] == type) return d;
    }
    return std::nullopt;
  }
  /// Throws away the datagrams already here, waiting for none.
  void discard_queued() {
    std::vector<std::uint8_t> buf(65536);
    while (::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
    }
  }
  void send_to(std::span<const std::uint8_t> bytes, const UdpEndpoint& to) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  /// Room for a burst the test reads slower than it comes (the system's cap applies).
  void set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

 private:
  int fd_ = -1;
  UdpEndpoint endpoint_;
};

/// Runs `fn` on a thread in a network namespace of its own (loopback up), so that it may
/// bind every address without opening anything on the machine; threads it starts (a
/// runtime's workers) are in that namespace too. False when namespaces are not permitted.
inline bool run_in_fresh_netns(const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    if (ok) fn();
  });
  t.join();
  return ok;
}

inline std::vector<std::uint8_t> random_bytes_of(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

/// Reads until the end of the stream (or an error, or `max` bytes).
inline asio::awaitable<net::IoResult<std::vector<std::uint8_t>>> read_to_end(net::ByteTransport& s,
                                                                             std::size_t max) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < max) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

/// Reads exactly `n` bytes.
inline asio::awaitable<net::IoResult<std::vector<std::uint8_t>>> read_exactly(net::ByteTransport& s,
                                                                              std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read_some(std::span(out).subspan(got));
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) co_return net::io_fail(net::IoErrorKind::unexpected_eof, "ended early");
    got += *r;
  }
  co_return out;
}

/// Writes `bytes` in pieces of `piece` bytes, then shuts the write side.
inline asio::awaitable<net::IoResult<void>> write_then_shutdown(net::ByteTransport& s,
                                                               const std::vector<std::uint8_t>& bytes,
                                                               std::size_t piece = 60000) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto part = std::span(bytes).subspan(at, std::min(piece, bytes.size() - at));
    auto w = co_await s.write_all(part, {});
    if (!w) co_return w;
  }
  co_return co_await s.shutdown();
}

}  // namespace tavo::remote::udp_test
