#pragma once
// The HTTPS client under every cloud call: HTTP/1.1 over verified TLS (the system trust
// store plus the configured extra anchors, ALPN "http/1.1"), kept-alive connections per
// origin, an HTTP CONNECT tunnel through the environment's proxy for the general client,
// same-origin redirects only, and bounded heads and bodies. Nothing here holds a token.
//
// Concurrency: a client is shared by any thread or task; its idle connections live in the
// runtime (io_context) that made them and die with it. Each request runs on the caller's
// executor and blocks no thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/net/net_caches.hpp"

namespace tavo::remote::cloud {

/// A reply body of more than this is the transport error "body limit exceeded".
inline constexpr std::size_t kDefaultMaxReplyBody = 1024 * 1024;
/// The node lists of the mesh directory may be larger.
inline constexpr std::size_t kNodeListMaxReplyBody = 8 * 1024 * 1024;
/// The reply head, and the body of a reply outside 2xx, are read to this at most.
inline constexpr std::size_t kMaxReplyHead = 64 * 1024;
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
/// Same-origin redirects followed in a row at most.
inline constexpr int kMaxRedirects = 10;

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never printed (Authorization)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent with Content-Length
  std::size_t max_body = kDefaultMaxReplyBody;
  /// Replaces the client's bound per attempt for this request (a call with a tighter bound
  /// of its own).
  std::optional<std::chrono::milliseconds> attempt_bound;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string url;  // the URL that answered, after redirects

  bool is_success() const { return status >= 200 && status <= 299; }
  /// The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind : std::uint8_t {
  connect,   // name resolution, TCP, proxy tunnel or TLS set-up
  timeout,   // the attempt's bound passed before the reply head
  request,   // a request that cannot be sent (URL refused, bad header)
  redirect,  // a redirect refused or too many
  body,      // the reply failed after its head (limit, cut short, slow)
  other,     // writing or reading failed otherwise
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string message;  // URLs in it are redacted

  /// A connect failure or a time-out: the kinds after which the other client is tried.
  bool is_connect_or_timeout() const {
    return kind == HttpErrorKind::connect || kind == HttpErrorKind::timeout;
  }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

/// Where a general client's connections go: "http://host:port" proxies (a scheme-less
/// "host:port" too) and the no-proxy list ("*", host names matching themselves and their
/// sub-domains, IP literals; a ":port" suffix is ignored).
struct ProxySettings {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;

  /// From https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY and no_proxy/NO_PROXY (the
  /// lower-case name first, as curl reads them).
  static ProxySettings from_environment();
};

struct HttpClientSettings {
  std::string user_agent;
  std::chrono::milliseconds attempt_bound{8000};  // connect, send and read the whole reply
  std::chrono::milliseconds connect_bound{2600};  // TCP, proxy tunnel and TLS
  std::chrono::milliseconds idle_keep{6000};
  std::size_t idle_per_origin = 4;
  std::optional<ProxySettings> proxy;  // none: every connection goes direct
  std::string extra_ca_file;           // PEM anchors added to the system store
  /// The transport's caches the client dials with; none: the client keeps its own.
  std::shared_ptr<net::NetCaches> net_caches;
};

/// The text of a PEM file of extra trust anchors, read under the rules of a file that only
/// its owner wrote (read_owner_written_file), to 1 MiB. Errors: "cloud TLS settings:
/// <path>: <the rule broken or the system's text>".
Result<std::string> read_extra_anchor_file(const std::string& path);

class HttpClient {
 public:
  /// A client with `settings`. Errors: "cloud TLS settings: {}" (the extra anchors do not
  /// read or hold no certificate), "invalid proxy setting {name}: {redacted}".
  static Result<std::shared_ptr<const HttpClient>> build(HttpClientSettings settings);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends `request` and reads the whole reply within the attempt bound. Any status is a
  /// response; only transport failures are errors. A URL other than "https://" (or
  /// "http://" to exactly a loopback host) fails before a byte is sent with
  /// "CLOUD_URL_INSECURE: {redacted url} must use https://".
  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;

  bool is_direct() const;
  const HttpClientSettings& settings() const;

  /// TLS handshakes this client has made (for tests and benchmarks of connection reuse).
  std::uint64_t handshakes() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using HttpClientHandle = std::shared_ptr<const HttpClient>;

/// `url` as error texts and log lines show it: query values and user info replaced.
std::string url_for_log(std::string_view url);

/// The text of a reply body that does not read as the call's record: "error decoding
/// response body for url ({redacted url})" (the reader's own text is not part of it).
std::string decode_error_text(std::string_view url);

}  // namespace tavo::remote::cloud
