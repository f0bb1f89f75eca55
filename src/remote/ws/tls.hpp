#pragma once
// TLS client settings: TLS 1.3 and 1.2, server certificates verified against the system
// trust store and the server name. One shared set per process for the WebSocket client;
// HTTPS clients take a copy that offers ALPN "http/1.1".

#include <memory>
#include <string_view>

#include "remote/ws/io_error.hpp"

struct ssl_ctx_st;

namespace tavo::remote::ws {

class TlsClientConfig {
 public:
  /// Settings over the system trust store, plus the PEM certificates of
  /// `extra_roots_pem` as further trust anchors (a private CA). Error: "TLS protocol config
  /// error: {}" (kind other).
  static IoResult<TlsClientConfig> create(std::string_view extra_roots_pem = {});

  ~TlsClientConfig();
  TlsClientConfig(TlsClientConfig&& other) noexcept;
  TlsClientConfig& operator=(TlsClientConfig&& other) noexcept;
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  /// A copy sharing the trust store, offering exactly the application protocol "http/1.1".
  IoResult<TlsClientConfig> with_http11_alpn() const;

  /// The OpenSSL context (owned by this object; SSL_CTX_up_ref it to keep it longer).
  ssl_ctx_st* native_handle() const { return ctx_; }

 private:
  explicit TlsClientConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_ = nullptr;
};

/// The process-wide WebSocket client settings, built on first success and then shared.
IoResult<std::shared_ptr<const TlsClientConfig>> tls_client_config();

/// A caller-owned copy of the shared settings with ALPN "http/1.1", for HTTPS clients.
IoResult<TlsClientConfig> tls_http_client_config();

}  // namespace tavo::remote::ws
