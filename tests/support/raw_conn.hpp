#pragma once
// A blocking loopback TCP connection of the test itself, for what a host's door does with
// bytes no client of ours would send. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::test {

class RawConn {
 public:
  /// Connects to 127.0.0.1:`port`, from `source` (another loopback address, such as
  /// "127.0.0.2") when given; `ok()` says whether it did.
  explicit RawConn(std::uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const bool bound = source == nullptr || (::inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                                             ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!bound || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  bool ok() const { return fd_ >= 0; }
  /// Drops the connection with a TCP reset, as a dial that lost its race is dropped.
  void reset() {
    linger l{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(std::exchange(fd_, -1));
  }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  enum class Read { data, closed, timeout };
  /// Waits up to `limit` for bytes; appends them to `got`.
  Read read(std::chrono::milliseconds limit, std::string* got = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Read::timeout;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return Read::closed;
    if (got) got->append(buf, static_cast<std::size_t>(n));
    return Read::data;
  }
  /// Reads until `got` holds `size` bytes or the peer is done, for up to `limit` in all.
  Read read_at_least(std::size_t size, std::string& got, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < size) {
      const Read r = read(left(until), &got);
      if (r != Read::data) return r;
    }
    return Read::data;
  }
  /// The answer to an upgrade request, up to the blank line.
  std::string head(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until)
      if (read(left(until), &got) != Read::data) break;
    return got;
  }
  /// Whether the peer ends the connection within `limit` (what it says first is dropped);
  /// looks without waiting when `limit` is zero.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const Read r = read(left(until));
      if (r != Read::data) return r == Read::closed;
    }
  }

 private:
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point until) {
    const auto l = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::max(l, std::chrono::milliseconds(0));
  }

  int fd_ = -1;
};

/// An upgrade request for `path` as a controller sends it, with `extra` header lines.
inline std::string upgrade_request(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

}  // namespace tavo::test
