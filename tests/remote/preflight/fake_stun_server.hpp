#pragma once
// A STUN server for tests that need to steer the answers: it answers each Binding request
// with a chosen mapped address (after a chosen delay, or not at all) and counts requests.
// The real server (coturn) is the peer of stun_coturn_netns_test.cpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "remote/preflight/stun.hpp"
#include "support/netns.hpp"

namespace tavo::remote::preflight::preflight_test {

class FakeStunServer {
 public:
  /// Binds `ip` (port 0) inside `ns`.
  FakeStunServer(const tavo::test::NetNs& ns, const std::string& ip) {
    ns.run_in([&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = ::inet_addr(ip.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    });
    text_ = ip + ":" + std::to_string(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;

  const std::string& text() const { return text_; }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  /// The source port of the last request.
  std::uint16_t last_source_port() const { return last_source_port_.load(); }

  /// Answers with `mapped` after `delay`; with `stray_first`, a response to another
  /// transaction goes out first.
  void answer(UdpEndpoint mapped, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
              bool stray_first = false) {
    std::lock_guard lock(mu_);
    mapped_ = mapped;
    delay_ = delay;
    stray_first_ = stray_first;
  }
  void silent() {
    std::lock_guard lock(mu_);
    mapped_.reset();
  }

 private:
  static std::vector<std::uint8_t> response(const std::uint8_t* tid, const UdpEndpoint& mapped) {
    const bool v6 = mapped.address().is_v6();
    std::vector<std::uint8_t> r(20 + 4 + (v6 ? 20 : 8));
    r[0] = 0x01;
    r[1] = 0x01;
    r[3] = static_cast<std::uint8_t>(r.size() - 20);
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    std::copy(cookie, cookie + 4, r.begin() + 4);
    std::copy(tid, tid + 12, r.begin() + 8);
    r[21] = 0x20;
    r[23] = v6 ? 20 : 8;
    r[25] = v6 ? 2 : 1;
    r[26] = static_cast<std::uint8_t>((mapped.port() >> 8) ^ 0x21);
    r[27] = static_cast<std::uint8_t>((mapped.port() & 0xFF) ^ 0x12);
    if (v6) {
      const auto b = mapped.address().to_v6().to_bytes();
      for (int i = 0; i < 16; ++i) r[28 + i] = b[i] ^ (i < 4 ? cookie[i] : tid[i - 4]);
    } else {
      const auto b = mapped.address().to_v4().to_bytes();
      for (int i = 0; i < 4; ++i) r[28 + i] = b[i] ^ cookie[i];
    }
    return r;
  }

  void serve() {
    std::uint8_t buf[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || buf[0] != 0 || buf[1] != 1) continue;
      ++requests_;
      last_source_port_ = ntohs(from.sin_port);
      std::optional<UdpEndpoint> mapped;
      std::chrono::milliseconds delay{0};
      bool stray = false;
      {
        std::lock_guard lock(mu_);
        mapped = mapped_;
        delay = delay_;
        stray = stray_first_;
      }
      if (!mapped) continue;
      std::this_thread::sleep_for(delay);  // the server's own slowness, not a synchronisation
      if (stray) {
        std::uint8_t other[12];
        std::copy(buf + 8, buf + 20, other);
        other[0] ^= 0xFF;
        const auto r = response(other, UdpEndpoint(boost::asio::ip::make_address("203.0.113.66"), 1));
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      const auto r = response(buf + 8, *mapped);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::uint16_t> last_source_port_{0};
  std::mutex mu_;
  std::optional<UdpEndpoint> mapped_;
  std::chrono::milliseconds delay_{0};
  bool stray_first_ = false;
  std::thread thread_;
};

}  // namespace tavo::remote::preflight::preflight_test
