#pragma once
// A page's side of the web shell for the command tests: one keep-alive HTTP/1.1
// connection that posts JSON and reads the status and body.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>

namespace tavo::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string body;
};

// One keep-alive connection to the shell speaking just enough HTTP/1.1.
class ShellClient {
 public:
  explicit ShellClient(std::uint16_t port) : host_("127.0.0.1:" + std::to_string(port)) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  Reply post(const std::string& path, const std::string& body, const std::string& token = {}) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) req += "X-Tavo-Token: " + token + "\r\n";
    req += "\r\n" + body;
    asio::write(socket_, asio::buffer(req));
    const std::size_t head_size = asio::read_until(socket_, buf_, "\r\n\r\n");
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + head_size);
    buf_.consume(head_size);
    Reply r;
    r.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
    }
    if (buf_.size() < length) asio::read(socket_, buf_, asio::transfer_exactly(length - buf_.size()));
    r.body.assign(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + length);
    buf_.consume(length);
    return r;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  asio::streambuf buf_;
  std::string host_;
};

}  // namespace tavo::test
