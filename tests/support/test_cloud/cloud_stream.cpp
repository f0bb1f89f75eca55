/*
 * Hides a plain TCP stream and a TLS stream behind one set of virtual calls, so that code above
 * CloudStream sees a single type. The public async templates erase the caller's handler and pass
 * it to a start_ method, which forwards it to the layer picked by plain or tls. The layer starts
 * the Beast operation with the handler bound to the stream's own executor. Timeouts and the abrupt
 * close bypass the TLS part and act on the TCP stream that both layers expose.
 */
#include "support/test_cloud/cloud_stream.hpp"

#include <openssl/ssl.h>

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tavo::test::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

struct CloudStream::Layer {
  virtual ~Layer() = default;
  virtual beast::tcp_stream& tcp() = 0;
  virtual void read(BufferList<asio::mutable_buffer> buffers, IoHandler handler) = 0;
  virtual void write(BufferList<asio::const_buffer> buffers, IoHandler handler) = 0;
  virtual void handshake(DoneHandler handler) = 0;
  virtual void finish(DoneHandler handler) = 0;
  virtual void teardown(beast::role_type role, error_code& ec) = 0;
  virtual void async_teardown(beast::role_type role, DoneHandler handler) = 0;
  virtual std::string alpn() = 0;
};

namespace {

// The handler as the stream's operations get it: bound to the connection's executor (the
// strand its tasks run on). Asio 1.81 cannot post to the executor of a type-erased handler.
template <class Handler>
auto on_stream(const asio::any_io_executor& ex, Handler handler) {
  return asio::bind_executor(ex, std::move(handler));
}

// Beast's own teardown of each stream type, found as the WebSocket stream finds it.
template <class Stream>
void close_of(beast::role_type role, Stream& stream, error_code& ec) {
  using beast::websocket::teardown;
  // The unqualified call lets argument-dependent lookup find the overload for the given stream,
  // while the using declaration adds Beast's general ones. A qualified call would miss the
  // overloads that live outside the websocket namespace.
  teardown(role, stream, ec);
}

template <class Stream>
void async_close_of(beast::role_type role, Stream& stream, CloudStream::DoneHandler handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream, on_stream(stream.get_executor(), std::move(handler)));
}

// Completes `handler` later, on the connection's executor.
void complete_soon(const asio::any_io_executor& ex, CloudStream::DoneHandler handler) {
  // A posted function is called without arguments, so append supplies the success code the handler
  // expects. Posting also keeps the handler from running inside the call that started the
  // operation.
  asio::post(on_stream(ex, asio::append(std::move(handler), error_code{})));
}

struct PlainLayer final : CloudStream::Layer {
  explicit PlainLayer(asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

  beast::tcp_stream& tcp() override { return stream; }
  void read(BufferList<asio::mutable_buffer> buffers, CloudStream::IoHandler handler) override {
    // BufferList has begin and end, so Asio accepts it as a buffer sequence. The descriptors are
    // copied, but the memory they point to must stay valid until the handler runs.
    stream.async_read_some(buffers, on_stream(stream.get_executor(), std::move(handler)));
  }
  void write(BufferList<asio::const_buffer> buffers, CloudStream::IoHandler handler) override {
    stream.async_write_some(buffers, on_stream(stream.get_executor(), std::move(handler)));
  }
  void handshake(CloudStream::DoneHandler handler) override {
    complete_soon(stream.get_executor(), std::move(handler));
  }
  void finish(CloudStream::DoneHandler handler) override {
    error_code ignored;
    // Sending is shut down while the socket is still open. Errors are dropped because the peer may
    // already be gone, and the handler gets success either way.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
    complete_soon(stream.get_executor(), std::move(handler));
  }
  void teardown(beast::role_type role, error_code& ec) override { close_of(role, stream, ec); }
  void async_teardown(beast::role_type role, CloudStream::DoneHandler handler) override {
    async_close_of(role, stream, std::move(handler));
  }
  std::string alpn() override { return {}; }

  beast::tcp_stream stream;
};

struct TlsLayer final : CloudStream::Layer {
  TlsLayer(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : stream(beast::tcp_stream(std::move(socket)), context) {}

  // Reaches below the TLS stream, so a limit set here also bounds the network reads and writes
  // that TLS makes for itself.
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }
  void read(BufferList<asio::mutable_buffer> buffers, CloudStream::IoHandler handler) override {
    stream.async_read_some(buffers, on_stream(stream.get_executor(), std::move(handler)));
  }
  void write(BufferList<asio::const_buffer> buffers, CloudStream::IoHandler handler) override {
    stream.async_write_some(buffers, on_stream(stream.get_executor(), std::move(handler)));
  }
  void handshake(CloudStream::DoneHandler handler) override {
    stream.async_handshake(asio::ssl::stream_base::server, on_stream(stream.get_executor(), std::move(handler)));
  }
  void finish(CloudStream::DoneHandler handler) override {
    // The shutdown also waits for the peer's close_notify, and a silent peer would hold it open.
    // This replaces whatever limit the caller had set.
    tcp().expires_after(std::chrono::seconds(1));
    // The lambda keeps a raw pointer to the layer, so the layer must live until the shutdown
    // completes. Its error, a timeout included, is ignored: the socket is closed and the handler
    // is told success.
    stream.async_shutdown(on_stream(stream.get_executor(), [this, h = std::move(handler)](error_code) mutable {
      error_code ignored;
      tcp().socket().close(ignored);
      std::move(h)(error_code{});
    }));
  }
  void teardown(beast::role_type role, error_code& ec) override { close_of(role, stream, ec); }
  void async_teardown(beast::role_type role, CloudStream::DoneHandler handler) override {
    async_close_of(role, stream, std::move(handler));
  }
  std::string alpn() override {
    const unsigned char* name = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
    // OpenSSL lends a pointer to bytes with no terminator, so the length decides what is copied:
    // "h2" comes with length 2. With no protocol agreed the length is 0 and the result is empty.
    return std::string(reinterpret_cast<const char*>(name), length);
  }

  beast::ssl_stream<beast::tcp_stream> stream;
};

}  // namespace

CloudStream CloudStream::plain(asio::ip::tcp::socket socket) {
  return CloudStream(std::make_unique<PlainLayer>(std::move(socket)));
}

CloudStream CloudStream::tls(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  return CloudStream(std::make_unique<TlsLayer>(std::move(socket), context));
}

CloudStream::CloudStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}
// The move operations and the destructor are defaulted here because destroying a unique_ptr needs
// the complete Layer. A move hands over only the pointer, so the layer keeps its address; the
// moved-from stream has no layer and may only be destroyed or assigned to.
CloudStream::CloudStream(CloudStream&&) noexcept = default;
CloudStream& CloudStream::operator=(CloudStream&&) noexcept = default;
CloudStream::~CloudStream() = default;

CloudStream::executor_type CloudStream::get_executor() {
  return layer_->tcp().get_executor();
}

void CloudStream::expires_after(std::chrono::steady_clock::duration limit) {
  layer_->tcp().expires_after(limit);
}

void CloudStream::expires_never() {
  layer_->tcp().expires_never();
}

void CloudStream::close() {
  error_code ignored;
  // Operations still pending on the socket complete with an error, so their handlers do run.
  layer_->tcp().socket().close(ignored);
}

std::string CloudStream::alpn() {
  return layer_->alpn();
}

void CloudStream::teardown(beast::role_type role, error_code& ec) {
  layer_->teardown(role, ec);
}

void CloudStream::start_teardown(beast::role_type role, DoneHandler handler) {
  layer_->async_teardown(role, std::move(handler));
}

void CloudStream::start_read(BufferList<asio::mutable_buffer> buffers, IoHandler handler) {
  layer_->read(buffers, std::move(handler));
}

void CloudStream::start_write(BufferList<asio::const_buffer> buffers, IoHandler handler) {
  // A sequence of ten non-empty buffers arrives here as its first eight. The caller must go by the
  // byte count it gets back and send the rest in another write.
  layer_->write(buffers, std::move(handler));
}

void CloudStream::start_handshake(DoneHandler handler) {
  layer_->handshake(std::move(handler));
}

void CloudStream::start_finish(DoneHandler handler) {
  layer_->finish(std::move(handler));
}

}  // namespace tavo::test::cloud
