#pragma once
// TLS client settings: TLS 1.3 and 1.2, server certificates verified against the system
// trust store and the server name. One shared set per process for the WebSocket client;
// HTTPS clients take a copy that offers ALPN "http/1.1".

#include <memory>
#include <string_view>

#include "remote/net/socket_stream.hpp"

struct ssl_ctx_st;

namespace tavo::remote::ws {

namespace asio = boost::asio;

class TlsClientConfig {
 public:
  /// Settings over the system trust store, plus the PEM certificates of
  /// `extra_roots_pem` as further trust anchors (a private CA). Error: "TLS protocol config
  /// error: {}" (kind other).
  static net::IoResult<TlsClientConfig> create(std::string_view extra_roots_pem = {});

  ~TlsClientConfig();
  TlsClientConfig(TlsClientConfig&& other) noexcept;
  TlsClientConfig& operator=(TlsClientConfig&& other) noexcept;
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  /// A copy sharing the trust store, offering exactly the application protocol "http/1.1".
  net::IoResult<TlsClientConfig> with_http11_alpn() const;

  /// The OpenSSL context (owned by this object; SSL_CTX_up_ref it to keep it longer).
  ssl_ctx_st* native_handle() const { return ctx_; }

 private:
  explicit TlsClientConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_ = nullptr;
};

/// The process-wide WebSocket client settings, built on first success and then shared.
net::IoResult<std::shared_ptr<const TlsClientConfig>> tls_client_config();

/// The anchors (PEM) that every client configuration built from now on trusts besides the
/// system store: a private CA the cloud's trust configuration names. The shared
/// configuration is rebuilt on its next use; connections already made keep theirs.
void set_extra_client_trust_roots(std::string pem);

/// A caller-owned copy of the shared settings with ALPN "http/1.1", for HTTPS clients.
net::IoResult<TlsClientConfig> tls_http_client_config();

/// Runs the TLS client handshake over `socket`: the server certificate must chain to a
/// root of `config` and name `server_name` (a DNS name, or an IP literal checked against
/// the certificate's IP addresses). Errors: "invalid TLS host: invalid dns name"
/// (invalid_input), "WSS TLS handshake timed out" (timed_out) after `limit`, "TLS handshake
/// failed: {}" (connection_aborted). On failure the TCP connection is closed normally.
asio::awaitable<net::IoResult<net::WsStream>> tls_client_handshake(net::TcpSocket socket, const TlsClientConfig& config,
                                                                   std::string_view server_name,
                                                                   std::chrono::milliseconds limit,
                                                                   net::StreamRole role);

/// The server side of a TLS handshake over an accepted socket, with the certificate and
/// key already in `server_ctx`. For local TLS endpoints and tests; the same stream type.
asio::awaitable<net::IoResult<net::WsStream>> tls_server_handshake(net::TcpSocket socket, ssl_ctx_st* server_ctx,
                                                                   std::chrono::milliseconds limit,
                                                                   net::StreamRole role);

/// The negotiated protocol version of a `Tls` stream ("TLSv1.3"), empty for other kinds.
std::string_view tls_version_of(net::WsStream& stream);

}  // namespace tavo::remote::ws
