#include "remote/net/asio_util.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/tcp_drain.hpp"

namespace tavo::remote::net {
namespace {

class TcpTransport final : public ByteTransport {
 public:
  explicit TcpTransport(TcpSocket s) : s_(std::move(s)) {}

  WsStreamKind kind() const override { return WsStreamKind::tcp; }
  asio::any_io_executor executor() override { return s_.get_executor(); }
  TcpSocket& socket() { return s_; }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return read_some_of(s_, buffer, [](const boost::system::error_code&) { return false; });
  }

  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second) override {
    return write_all_of(s_, first, second);
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    boost::system::error_code ec;
    s_.shutdown(TcpSocket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return io_fail(ec);
    co_return IoResult<void>{};
  }

  void abort() noexcept override { abort_losing_tcp_stream(s_); }

  // Asked on the connection's strand, as the socket's other operations are.
  std::optional<DrainReading> drain() const override {
    return tcp_drain(const_cast<TcpSocket&>(s_).native_handle());
  }

 private:
  TcpSocket s_;
};

}  // namespace

WsStream make_tcp_stream(TcpSocket socket, StreamRole role) {
  return WsStream(std::make_unique<TcpTransport>(std::move(socket)), role);
}

TcpSocket* tcp_socket_of(WsStream& stream) {
  if (!stream || stream.kind() != WsStreamKind::tcp) return nullptr;
  return &static_cast<TcpTransport*>(stream.transport())->socket();
}

void abort_losing_tcp_stream(TcpSocket& socket) noexcept {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace tavo::remote::net
