#pragma once
// One connection of the test cloud, TLS or plain, as one stream type. The HTTP reader and
// the signalling WebSocket above it are then compiled once, not once per stream type; the
// two real streams sit behind it in cloud_stream.cpp.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

namespace boost::asio::ssl {
class context;
}

namespace tavo::test::cloud {

/// At most this many buffers of a sequence go to one read or write; a read or write of
/// some bytes may take fewer than it is given.
inline constexpr std::size_t kStreamBuffers = 8;

/// The non-empty buffers at the front of a buffer sequence, by value.
template <class Buffer>
struct BufferList {
  std::array<Buffer, kStreamBuffers> items{};
  std::size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

class CloudStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Layer;

  /// A plain TCP connection.
  static CloudStream plain(boost::asio::ip::tcp::socket socket);
  /// The server side of a TLS connection, before its handshake.
  static CloudStream tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);

  CloudStream(CloudStream&&) noexcept;
  CloudStream& operator=(CloudStream&&) noexcept;
  ~CloudStream();

  executor_type get_executor();
  /// Bounds every read and write that starts from now on (the socket closes when one
  /// outlasts it), until the next call.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  /// Closes the socket at once: no TLS close_notify.
  void close();
  /// The protocol the TLS handshake agreed on (ALPN); empty for plain connections.
  std::string alpn();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          start_read(list_of<boost::asio::mutable_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          start_write(list_of<boost::asio::const_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  /// The server's TLS handshake (under the limit of expires_after); plain connections
  /// complete at once.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_handshake(DoneHandler(std::move(handler))); }, token);
  }

  /// Ends the connection: a TLS close_notify bounded to a second, or a plain shutdown of
  /// sending; the socket is closed afterwards.
  template <class Token>
  auto async_finish(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_finish(DoneHandler(std::move(handler))); }, token);
  }

  /// The WebSocket close of the layer below (see boost::beast::websocket::teardown).
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);
  void start_teardown(boost::beast::role_type role, DoneHandler handler);

 private:
  explicit CloudStream(std::unique_ptr<Layer> layer);

  template <class Buffer, class Buffers>
  static BufferList<Buffer> list_of(const Buffers& buffers) {
    BufferList<Buffer> list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
         it != end && list.count < kStreamBuffers; ++it) {
      Buffer b(*it);
      if (b.size() > 0) list.items[list.count++] = b;
    }
    return list;
  }

  void start_read(BufferList<boost::asio::mutable_buffer> buffers, IoHandler handler);
  void start_write(BufferList<boost::asio::const_buffer> buffers, IoHandler handler);
  void start_handshake(DoneHandler handler);
  void start_finish(DoneHandler handler);

  std::unique_ptr<Layer> layer_;
};

// Found by Beast's WebSocket stream (argument-dependent lookup).
inline void teardown(boost::beast::role_type role, CloudStream& stream, boost::system::error_code& ec) {
  stream.teardown(role, ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, CloudStream& stream, Handler&& handler) {
  stream.start_teardown(role, CloudStream::DoneHandler(std::forward<Handler>(handler)));
}

inline void beast_close_socket(CloudStream& stream) {
  stream.close();
}

}  // namespace tavo::test::cloud
