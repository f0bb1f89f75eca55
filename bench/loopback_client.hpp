#pragma once
// A blocking keep-alive HTTP/1.1 client for the web shell's benchmarks: one request, one
// whole response (Content-Length bodies only).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavo::bench {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  /// The body of the response; its status in `status` when given.
  std::string_view exchange(std::string_view request, int* status = nullptr) {
    boost::asio::write(socket_, boost::asio::buffer(request));
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) read_more();
    const std::size_t cl = buf_.find("Content-Length: ");
    const std::size_t length = cl < head_end ? std::stoul(buf_.substr(cl + 16)) : 0;
    if (status != nullptr) *status = std::atoi(buf_.c_str() + 9);
    while (buf_.size() < head_end + 4 + length) read_more();
    body_ = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return body_;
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
  std::string body_;
};

}  // namespace tavo::bench
