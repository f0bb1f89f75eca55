#include "remote/ws/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/endpoint.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/tcp_drain.hpp"
#include "remote/ws/tls_gather.hpp"

namespace tavo::remote::ws {
namespace {

using namespace std::chrono_literals;
using SslStream = asio::ssl::stream<TlsGatherLayer<net::TcpSocket>>;

/// How long a shutdown waits for the peer to answer our close notification.
constexpr auto kCloseNotifyWait = 2s;

std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

std::unexpected<net::IoError> config_error(std::string_view what) {
  return net::io_fail(net::IoErrorKind::other, "TLS protocol config error: " + std::string(what));
}

class TlsTransport final : public net::ByteTransport {
 public:
  explicit TlsTransport(SslStream s) : s_(std::move(s)) {}

  net::WsStreamKind kind() const override { return net::WsStreamKind::tls; }
  asio::any_io_executor executor() override { return s_.get_executor(); }
  SslStream& ssl() { return s_; }

  asio::awaitable<net::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await gathered_read(s_, s_.next_layer(), buffer);
    // A peer that drops TCP without a close notification has still finished.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return net::io_fail(ec);
    co_return n;
  }

  asio::awaitable<net::IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second) override {
    const std::array<std::span<const std::uint8_t>, 2> parts{first, second};
    if (auto ec = co_await gathered_write(s_, s_.next_layer(), parts)) co_return net::io_fail(ec);
    co_return net::IoResult<void>{};
  }

  asio::awaitable<net::IoResult<void>> flush() override { co_return net::IoResult<void>{}; }

  asio::awaitable<net::IoResult<void>> shutdown() override {
    if (!close_sent_) {
      close_sent_ = true;
      // Sends the close notification, then waits briefly for the peer's; a peer that
      // never answers does not hold the shutdown.
      const net::IoError expired;
      (void)co_await with_timeout(
          [](SslStream& s) -> asio::awaitable<net::IoResult<void>> {
            (void)co_await s.async_shutdown(use_nothrow);
            co_return net::IoResult<void>{};
          }(s_),
          kCloseNotifyWait, expired);
    }
    boost::system::error_code ec;
    s_.lowest_layer().shutdown(net::TcpSocket::shutdown_send, ec);
    co_return net::IoResult<void>{};
  }

  void abort() noexcept override { net::abort_losing_tcp_stream(s_.next_layer().next_layer()); }

  // The socket's own counts: the records' overhead is part of what drains.
  std::optional<net::DrainReading> drain() const override {
    return net::tcp_drain(const_cast<SslStream&>(s_).next_layer().next_layer().native_handle());
  }

 private:
  SslStream s_;
  bool close_sent_ = false;
};

asio::awaitable<net::IoResult<net::WsStream>> run_handshake(SslStream stream,
                                                            asio::ssl::stream_base::handshake_type role,
                                                            std::chrono::milliseconds limit,
                                                            net::StreamRole stream_role) {
  const net::IoError timed_out{net::IoErrorKind::timed_out, "WSS TLS handshake timed out"};
  auto shaken = co_await with_timeout(
      [](SslStream& s, asio::ssl::stream_base::handshake_type r) -> asio::awaitable<net::IoResult<void>> {
        auto [ec] = co_await s.async_handshake(r, use_nothrow);
        if (!ec) co_return net::IoResult<void>{};
        std::string text = ec.message();
        const long verify = SSL_get_verify_result(s.native_handle());
        if (verify != X509_V_OK) {
          text += ": ";
          text += X509_verify_cert_error_string(verify);
        }
        co_return net::io_fail(net::IoErrorKind::connection_aborted, "TLS handshake failed: " + text);
      }(stream, role),
      limit, timed_out);
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  co_return net::WsStream(std::make_unique<TlsTransport>(std::move(stream)), stream_role);
}

/// Fills in what OpenSSL works out lazily for each certificate of the trust store (its
/// extension cache and fingerprint) while the settings belong to one thread. Handshakes on
/// several threads then only read these anchors: otherwise the first one to look at an
/// anchor writes its cache under the certificate's lock while another handshake, which
/// takes no lock to read it, compares it. Anchors the hashed directory adds later are not
/// covered.
void settle_trust_anchors(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_check_purpose(cert, -1, 0);
  }
}

}  // namespace

net::IoResult<TlsClientConfig> TlsClientConfig::create(std::string_view extra_roots_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return config_error(openssl_error_text());
  TlsClientConfig config(ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return config_error(openssl_error_text());
  }
  // The system trust store: a missing store leaves no anchor, and every server fails
  // verification, which is the safe outcome.
  (void)SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  if (!extra_roots_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(extra_roots_pem.data(), static_cast<int>(extra_roots_pem.size()));
    if (bio == nullptr) return config_error(openssl_error_text());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) return config_error("no certificate in the extra trust anchors");
  }
  settle_trust_anchors(SSL_CTX_get_cert_store(ctx));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

TlsClientConfig::~TlsClientConfig() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

TlsClientConfig::TlsClientConfig(TlsClientConfig&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

TlsClientConfig& TlsClientConfig::operator=(TlsClientConfig&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

net::IoResult<TlsClientConfig> TlsClientConfig::with_http11_alpn() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return config_error(openssl_error_text());
  TlsClientConfig copy(ctx);
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kHttp11, sizeof kHttp11) != 0) {
    return config_error(openssl_error_text());
  }
  SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(ctx_));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return copy;
}

namespace {

/// The shared client configuration and the extra anchors it is built with.
struct SharedClientConfig {
  std::mutex lock;
  std::shared_ptr<const TlsClientConfig> config;
  std::string extra_roots_pem;
  std::uint64_t generation = 0;  // bumped by every change of the anchors
};

SharedClientConfig& shared_client_config() {
  static SharedClientConfig shared;
  return shared;
}

}  // namespace

net::IoResult<std::shared_ptr<const TlsClientConfig>> tls_client_config() {
  SharedClientConfig& shared = shared_client_config();
  std::string roots;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(shared.lock);
    if (shared.config) return shared.config;
    roots = shared.extra_roots_pem;
    generation = shared.generation;
  }
  auto built = TlsClientConfig::create(roots);
  if (!built) return std::unexpected(std::move(built.error()));
  auto config = std::make_shared<const TlsClientConfig>(std::move(*built));
  std::lock_guard guard(shared.lock);
  // Anchors changed while this one was built: it serves this call only.
  if (generation != shared.generation) return config;
  if (!shared.config) shared.config = std::move(config);
  return shared.config;
}

void set_extra_client_trust_roots(std::string pem) {
  SharedClientConfig& shared = shared_client_config();
  std::shared_ptr<const TlsClientConfig> old;  // released after the lock
  std::lock_guard guard(shared.lock);
  if (shared.extra_roots_pem == pem) return;
  shared.extra_roots_pem = std::move(pem);
  ++shared.generation;
  old = std::exchange(shared.config, nullptr);
}

net::IoResult<TlsClientConfig> tls_http_client_config() {
  auto shared = tls_client_config();
  if (!shared) return std::unexpected(std::move(shared.error()));
  return (*shared)->with_http11_alpn();
}

asio::awaitable<net::IoResult<net::WsStream>> tls_client_handshake(net::TcpSocket socket, const TlsClientConfig& config,
                                                                   std::string_view server_name,
                                                                   std::chrono::milliseconds limit,
                                                                   net::StreamRole role) {
  const std::string name(server_name);
  boost::system::error_code parse_ec;
  const auto ip_literal = asio::ip::make_address(name, parse_ec);
  if (parse_ec && !net::is_valid_dns_name(name)) {
    co_return net::io_fail(net::IoErrorKind::invalid_input, "invalid TLS host: invalid dns name");
  }
  SSL* ssl = SSL_new(config.native_handle());
  if (ssl == nullptr) co_return config_error(openssl_error_text());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = false;
  if (!parse_ec) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, ip_literal.to_string().c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!named) {
    SSL_free(ssl);
    co_return net::io_fail(net::IoErrorKind::invalid_input, "invalid TLS host: invalid dns name");
  }
  co_return co_await run_handshake(SslStream(std::move(socket), ssl), asio::ssl::stream_base::client, limit, role);
}

asio::awaitable<net::IoResult<net::WsStream>> tls_server_handshake(net::TcpSocket socket, ssl_ctx_st* server_ctx,
                                                                   std::chrono::milliseconds limit,
                                                                   net::StreamRole role) {
  SSL* ssl = SSL_new(server_ctx);
  if (ssl == nullptr) co_return config_error(openssl_error_text());
  co_return co_await run_handshake(SslStream(std::move(socket), ssl), asio::ssl::stream_base::server, limit, role);
}

std::string_view tls_version_of(net::WsStream& stream) {
  if (!stream || stream.kind() != net::WsStreamKind::tls) return {};
  return SSL_get_version(static_cast<TlsTransport*>(stream.transport())->ssl().native_handle());
}

}  // namespace tavo::remote::ws
