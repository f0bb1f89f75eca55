#pragma once
// A TCP listener for tests that must know whether anyone connected: it records every
// connection (the first line of its request; empty when none came, as for the losers of a
// connect race) and answers each with what the test's responder makes of the request head
// (an HTTP reply, a WebSocket upgrade). Plain POSIX sockets on a thread
// of its own, bound where the creating thread lives (inside a network namespace too).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote/ws/accept_key.hpp"

namespace tavo::remote::cloud::cloud_test {

class RecordingListener {
 public:
  using Responder = std::function<std::string(const std::string& head)>;

  /// Listens on `ipv4`, port chosen by the system. Check `ok()`.
  RecordingListener(const std::string& ipv4, Responder responder) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  /// One entry per connection so far: the first line of its request.
  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

  /// How many peers closed or reset their connection after the answer (within the 200 ms
  /// the listener waits for that).
  std::size_t peers_gone() const { return peers_gone_.load(); }

  /// Waits up to `limit` until `n` peers closed after their answers.
  bool wait_for_peers_gone(std::size_t n, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (peers_gone() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return peers_gone() >= n;
  }

  /// Waits up to `limit` for a first request.
  bool wait_for_request(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!requests().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !requests().empty();
  }

  /// An HTTP 200 with a small JSON body.
  static std::string http_ok(const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  }

  /// The 101 answer to a WebSocket upgrade request.
  static std::string ws_upgrade(const std::string& head) {
    std::string key;
    const std::string name = "sec-websocket-key:";
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find(name); at != std::string::npos) {
      const auto end = head.find("\r\n", at);
      key = head.substr(at + name.size(), end - at - name.size());
      while (!key.empty() && key.front() == ' ') key.erase(key.begin());
      while (!key.empty() && key.back() == ' ') key.pop_back();
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           ws::compute_ws_accept_key(key) + "\r\n\r\n";
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024 &&
             std::chrono::steady_clock::now() < until && !stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        char buf[2048];
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard guard(lock_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string reply = responder_(head);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Let the peer read the answer before the close.
      ::shutdown(c, SHUT_WR);
      pollfd q{c, POLLIN, 0};
      char rest[512];
      // Readable and nothing to read: the end of the stream or a reset.
      if (::poll(&q, 1, 200) == 1 && ::recv(c, rest, sizeof rest, MSG_DONTWAIT) <= 0) ++peers_gone_;
      ::close(c);
    }
  }

  Responder responder_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peers_gone_{0};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace tavo::remote::cloud::cloud_test
