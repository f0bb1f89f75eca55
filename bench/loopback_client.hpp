#pragma once
// A blocking keep-alive HTTP/1.1 client for the web shell's benchmarks: one request, one
// whole response (Content-Length bodies only); and a connected pair of loopback sockets
// for the floors of transfers.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::bench {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  /// The body of the response (valid until the next exchange); its status in `status` when
  /// given. The body is read into the connection's buffer and not copied again, so that a
  /// large answer costs the client no more than its reading.
  std::string_view exchange(std::string_view request, int* status = nullptr) {
    buf_.erase(0, consumed_);
    consumed_ = 0;
    boost::asio::write(socket_, boost::asio::buffer(request));
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) read_more();
    const std::size_t cl = buf_.find("Content-Length: ");
    const std::size_t length = cl < head_end ? std::stoul(buf_.substr(cl + 16)) : 0;
    if (status != nullptr) *status = std::atoi(buf_.c_str() + 9);
    buf_.reserve(head_end + 4 + length);
    while (buf_.size() < head_end + 4 + length) read_more();
    consumed_ = head_end + 4 + length;
    return std::string_view(buf_).substr(head_end + 4, length);
  }

 private:
  void read_more() {
    char chunk[65536];
    const std::size_t n = socket_.read_some(boost::asio::buffer(chunk));
    buf_.append(chunk, n);
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buf_;
  std::size_t consumed_ = 0;  // the last answer's bytes at the front of buf_
};

// A connected pair of loopback TCP sockets; `carry` moves bytes from one to the other on
// the calling thread, as one transfer between two processes would.
struct LoopbackPair {
  int a = -1, b = -1;
  std::vector<char> sink = std::vector<char>(1 << 20);
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    if (a < 0 || b < 0) std::abort();
  }
  ~LoopbackPair() {
    ::close(a);
    ::close(b);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  bool carry(std::string_view bytes) {
    std::size_t sent = 0, got = 0;
    while (got < bytes.size()) {
      if (sent < bytes.size()) {
        const ssize_t n = ::send(a, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      const ssize_t m = ::recv(b, sink.data(), sink.size(), 0);
      if (m > 0) got += static_cast<std::size_t>(m);
      if (m == 0) return false;
      if (m < 0 && errno != EAGAIN) return false;
      if (m < 0) {
        pollfd fds[2] = {{a, static_cast<short>(sent < bytes.size() ? POLLOUT : 0), 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 5000) <= 0) return false;
      }
    }
    return true;
  }
};

}  // namespace tavo::bench
