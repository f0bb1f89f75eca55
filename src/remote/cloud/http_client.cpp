#include "remote/cloud/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <sstream>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/redacted_url.hpp"
#include "proto/url/cloud_base_url.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/stream.hpp"
#include "remote/net/text_util.hpp"
#include "remote/ws/tls.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxCaFile = 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

std::unexpected<HttpError> http_fail(HttpErrorKind kind, std::string message) {
  return std::unexpected<HttpError>(HttpError{kind, std::move(message)});
}

// ---------------------------------------------------------------------------------------
// URLs

struct Origin {
  bool https = false;
  std::string host;  // lower case; IPv6 literals in brackets
  std::string port;

  std::string key() const { return (https ? "https://" : "http://") + host + ":" + port; }
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct Target {
  Origin origin;
  std::string server_name;  // the host without brackets, for TLS
  std::string host_header;  // as written in the URL
  std::string path;         // path and query
};

std::optional<Target> target_of(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  Target t;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  if (parsed->has_userinfo()) return std::nullopt;
  t.origin.https = scheme == boost::urls::scheme::https;
  t.origin.host = net::ascii_lower(parsed->encoded_host());
  t.origin.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                 : (t.origin.https ? "443" : "80");
  t.server_name = net::ascii_lower(parsed->host_address());
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

std::string insecure_text(std::string_view url) {
  return "CLOUD_URL_INSECURE: " + url_for_log(url) + " must use https://";
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// `location` read against `base`; nullopt when it does not read.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  const auto b = boost::urls::parse_absolute_uri(base);
  const auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

bool header_value_ok(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// ---------------------------------------------------------------------------------------
// Proxies

struct ProxyRoute {
  std::string connect;  // "host:port" of the proxy
};

struct ProxyTable {
  std::optional<ProxyRoute> https;
  std::optional<ProxyRoute> http;
  std::vector<std::string> no_proxy;  // lower case, without ":port" and leading "."
  bool no_proxy_all = false;
};

Result<std::optional<ProxyRoute>> parse_proxy(std::string_view name, std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::optional<ProxyRoute>{};
  std::string url(v);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const auto parsed = boost::urls::parse_absolute_uri(url);
  // Only a plain-HTTP proxy that tunnels with CONNECT; the proxy never sees the request
  // itself, so credentials for it are not supported either.
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->encoded_host().empty() ||
      parsed->has_userinfo()) {
    return fail("invalid proxy setting " + std::string(name) + ": " + url_for_log(v));
  }
  const std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  return std::optional<ProxyRoute>(ProxyRoute{std::string(parsed->encoded_host()) + ":" + port});
}

Result<ProxyTable> proxy_table_of(const ProxySettings& s) {
  ProxyTable t;
  TRY(t.https, parse_proxy("https_proxy", s.https_proxy));
  TRY(t.http, parse_proxy("http_proxy", s.http_proxy));
  std::stringstream list(s.no_proxy);
  std::string item;
  while (std::getline(list, item, ',')) {
    std::string_view e = item;
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (e == "*") t.no_proxy_all = true;
    if (e.empty() || e == "*") continue;
    if (e.front() == '[') {
      e = e.substr(0, e.find(']') + 1);
    } else if (e.find(':') == e.rfind(':')) {
      e = e.substr(0, e.find(':'));  // "host:port"; a bare IPv6 literal keeps its colons
    }
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    if (!e.empty()) t.no_proxy.push_back(net::ascii_lower(e));
  }
  return t;
}

bool bypasses_proxy(const ProxyTable& t, const Origin& o) {
  if (t.no_proxy_all) return true;
  std::string host = o.host;
  const std::string bare = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  for (const auto& e : t.no_proxy) {
    if (e == host || e == bare) return true;
    if (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Idle connections, kept per runtime so that none outlives the io_context it belongs to.

class IdlePool : public asio::execution_context::service {
 public:
  using key_type = IdlePool;
  static inline asio::execution_context::id id;

  explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::optional<net::WsStream> take(const std::string& key) {
    std::deque<Idle> dropped;
    std::optional<net::WsStream> out;
    {
      std::lock_guard guard(lock_);
      prune(Clock::now(), dropped);
      const auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        out = std::move(it->second.back().stream);  // the most recent is the likeliest alive
        it->second.pop_back();
      }
    }
    return out;
  }

  void put(std::string key, net::WsStream stream, std::chrono::milliseconds keep, std::size_t limit) {
    std::deque<Idle> dropped;
    std::lock_guard guard(lock_);
    const auto now = Clock::now();
    prune(now, dropped);
    auto& list = idle_[std::move(key)];
    list.push_back(Idle{std::move(stream), now + keep});
    while (list.size() > limit) {
      dropped.push_back(std::move(list.front()));
      list.pop_front();
    }
  }

 private:
  struct Idle {
    net::WsStream stream;
    Clock::time_point until;
  };

  void shutdown() override {
    std::map<std::string, std::deque<Idle>> all;
    std::lock_guard guard(lock_);
    all.swap(idle_);
  }

  void prune(Clock::time_point now, std::deque<Idle>& dropped) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && list.front().until <= now) {
        dropped.push_back(std::move(list.front()));
        list.pop_front();
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::mutex lock_;
  std::map<std::string, std::deque<Idle>> idle_;
};

IdlePool& idle_pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
}

std::atomic<std::uint64_t> next_client_id{1};

}  // namespace

std::string url_for_log(std::string_view url) {
  std::string out = proto::cloud::redacted_url(url);
  // User info ("user:password@") before the host is a secret as much as a query value.
  const std::size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  const std::size_t start = scheme + 3;
  const std::size_t end = out.find_first_of("/?#", start);
  const std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
    out.replace(start, at - start, "***");
  }
  return out;
}

std::string decode_error_text(std::string_view url) {
  return "error decoding response body for url (" + url_for_log(url) + ")";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const std::string want = net::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (net::ascii_lower(n) == want) return std::string_view(v);
  }
  return std::nullopt;
}

ProxySettings ProxySettings::from_environment() {
  const auto env = [](const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if (v == nullptr || *v == '\0') v = std::getenv(upper);
    return std::string(v == nullptr ? "" : v);
  };
  return ProxySettings{env("https_proxy", "HTTPS_PROXY"), env("http_proxy", "HTTP_PROXY"),
                       env("no_proxy", "NO_PROXY")};
}

struct HttpClient::Impl {
  Impl(HttpClientSettings s, std::optional<ProxyTable> p, ws::TlsClientConfig t, std::uint64_t i)
      : settings(std::move(s)), proxies(std::move(p)), tls(std::move(t)), id(i) {}

  HttpClientSettings settings;
  std::optional<ProxyTable> proxies;
  ws::TlsClientConfig tls;
  std::uint64_t id = 0;
  mutable std::atomic<std::uint64_t> handshakes{0};

  /// One exchange on a connection; `got_bytes` tells whether the peer sent anything.
  struct Exchange {
    HttpResponse response;
    bool keep_alive = false;
  };

  asio::awaitable<std::expected<net::WsStream, HttpError>> connect(const Target& t, const std::string& shown) const;
  asio::awaitable<std::expected<net::WsStream, HttpError>> connect_inner(const Target& t, const std::string& shown) const;
  asio::awaitable<HttpResult> send_all(HttpRequest request, std::shared_ptr<bool> head_seen) const;
  asio::awaitable<std::expected<Exchange, HttpError>> exchange(net::WsStream& stream, const std::string& wire,
                                                               bool head_only, std::size_t max_body,
                                                               bool& got_bytes, bool& head_seen) const;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

bool HttpClient::is_direct() const { return !impl_->proxies.has_value(); }
const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }
std::uint64_t HttpClient::handshakes() const { return impl_->handshakes.load(std::memory_order_relaxed); }

Result<std::string> read_extra_anchor_file(const std::string& path) {
  // Read again for every client: held to the rules each time, so that a file swapped for a
  // link, a FIFO or someone else's after the start adds nothing and holds nothing up.
  auto anchors = read_owner_written_file(path, kMaxCaFile);
  if (!anchors) return fail("cloud TLS settings: " + path + ": " + anchors.error());
  return std::move(*anchors);
}

Result<std::shared_ptr<const HttpClient>> HttpClient::build(HttpClientSettings settings) {
  if (!settings.net_caches) settings.net_caches = std::make_shared<net::NetCaches>();
  std::string anchors;
  if (!settings.extra_ca_file.empty()) {
    TRY(anchors, read_extra_anchor_file(settings.extra_ca_file));
  }
  auto base = ws::TlsClientConfig::create(anchors);
  if (!base) return fail("cloud TLS settings: " + base.error().message);
  auto tls = base->with_http11_alpn();
  if (!tls) return fail("cloud TLS settings: " + tls.error().message);
  std::optional<ProxyTable> proxies;
  if (settings.proxy) {
    TRY(auto table, proxy_table_of(*settings.proxy));
    proxies = std::move(table);
  }
  auto impl = std::make_unique<Impl>(std::move(settings), std::move(proxies), std::move(*tls),
                                     next_client_id.fetch_add(1));
  return std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<std::expected<net::WsStream, HttpError>> HttpClient::Impl::connect(const Target& t,
                                                                                 const std::string& shown) const {
  co_return co_await with_timeout(
      connect_inner(t, shown), settings.connect_bound,
      HttpError{HttpErrorKind::connect, "error sending request for url (" + shown + "): connect timed out"});
}

asio::awaitable<std::expected<net::WsStream, HttpError>> HttpClient::Impl::connect_inner(
    const Target& t, const std::string& shown) const {
  const auto failed = [&](std::string why) {
    return http_fail(HttpErrorKind::connect, "error sending request for url (" + shown + "): " + why);
  };
  std::optional<ProxyRoute> proxy;
  if (proxies && !bypasses_proxy(*proxies, t.origin)) proxy = t.origin.https ? proxies->https : proxies->http;
  const std::string hostport = t.origin.host + ":" + t.origin.port;
  net::DialOptions dial;
  dial.caches = settings.net_caches;
  auto tcp = co_await net::fast_tcp_connect_opts(proxy ? proxy->connect : hostport, settings.connect_bound, false,
                                                 std::move(dial));
  if (!tcp) co_return failed(proxy ? "proxy " + proxy->connect + ": " + tcp.error().message : tcp.error().message);
  net::configure_low_latency_tcp(*tcp);
  if (proxy) {
    // The tunnel: the proxy learns the host and port, nothing of the request.
    const std::string connect_line =
        "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*tcp, asio::buffer(connect_line), use_nothrow);
    if (wec) co_return failed("proxy " + proxy->connect + ": " + wec.message());
    std::string head;
    std::array<char, 512> buf{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxReplyHead) co_return failed("proxy " + proxy->connect + ": reply head too large");
      // One byte at a time past the status line would be slow; the proxy sends nothing of
      // the tunnel before we speak, so a larger read cannot take bytes of the origin.
      auto [rec, rn] = co_await tcp->async_read_some(asio::buffer(buf), use_nothrow);
      if (rec) co_return failed("proxy " + proxy->connect + ": " + rec.message());
      head.append(buf.data(), rn);
    }
    const std::string status_line = head.substr(0, head.find("\r\n"));
    const bool ok = status_line.size() >= 12 && status_line.starts_with("HTTP/1.") && status_line.substr(9, 3) == "200";
    if (!ok) co_return failed("proxy " + proxy->connect + " refused the tunnel: " + status_line);
    if (head.size() != head.find("\r\n\r\n") + 4) co_return failed("proxy " + proxy->connect + ": bytes after its reply");
  }
  // Unbounded: each exchange is bounded by the request's own attempt bound, and a stream
  // pooled between requests must not keep a watchdog running.
  constexpr auto kRole = net::StreamRole::unbounded();
  if (!t.origin.https) co_return net::make_tcp_stream(std::move(*tcp), kRole);
  auto tls_stream =
      co_await ws::tls_client_handshake(std::move(*tcp), tls, t.server_name, settings.connect_bound, kRole);
  if (!tls_stream) co_return failed(tls_stream.error().message);
  handshakes.fetch_add(1, std::memory_order_relaxed);
  co_return std::move(*tls_stream);
}

asio::awaitable<std::expected<HttpClient::Impl::Exchange, HttpError>> HttpClient::Impl::exchange(
    net::WsStream& stream, const std::string& wire, bool head_only, std::size_t max_body, bool& got_bytes,
    bool& head_seen) const {
  got_bytes = false;
  const auto sent = co_await stream.write_all(net::as_bytes_span(wire));
  if (!sent) co_return http_fail(HttpErrorKind::other, sent.error().message);

  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxReplyHead));
  parser.body_limit(max_body);
  parser.eager(false);
  if (head_only) parser.skip(true);
  // Not zeroed: every call reads into it, so the fill would be pure cost.
  const auto chunk_storage = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  const std::span<std::uint8_t> chunk(chunk_storage.get(), kReadChunk);
  std::string pending;
  bool limit_set = false;
  for (;;) {
    if (parser.is_header_done() && !limit_set) {
      limit_set = true;
      head_seen = true;
      const unsigned status = parser.get().result_int();
      // An error reply is read for its text only: a short bound whatever the call allows.
      if (status < 200 || status > 299) {
        // The parser checked a stated length against the call's limit already.
        const std::size_t limit = std::min(max_body, kMaxErrorBody);
        if (parser.content_length() && *parser.content_length() > limit) {
          co_return http_fail(HttpErrorKind::body, "body limit exceeded");
        }
        parser.body_limit(limit);
      }
      parser.eager(true);
    }
    if (parser.is_done()) break;
    boost::beast::error_code ec;
    if (!pending.empty()) {
      const std::size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::body_limit) co_return http_fail(HttpErrorKind::body, "body limit exceeded");
      if (ec == http::error::header_limit) co_return http_fail(HttpErrorKind::other, "reply head too large");
      if (ec && ec != http::error::need_more) co_return http_fail(HttpErrorKind::other, "invalid HTTP reply: " + ec.message());
      // Progress, or a head just completed whose limits come first; otherwise the parser
      // needs more bytes than are pending (a chunk header cut by a read): read them.
      if (used > 0 || (parser.is_header_done() && !limit_set)) continue;
    }
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return http_fail(head_seen ? HttpErrorKind::body : HttpErrorKind::other, n.error().message);
    if (*n == 0) {
      if (!parser.got_some() && pending.empty()) {
        co_return http_fail(HttpErrorKind::other, "connection closed before the reply");
      }
      parser.put_eof(ec);
      if (ec) {
        co_return http_fail(head_seen ? HttpErrorKind::body : HttpErrorKind::other,
                            head_seen ? "reply body cut short" : "connection closed before the reply");
      }
      continue;
    }
    got_bytes = true;
    pending.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  Exchange out;
  out.keep_alive = parser.keep_alive() && pending.empty() && !parser.upgrade();
  auto reply = parser.release();
  out.response.status = reply.result_int();
  for (const auto& field : reply) out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.response.body = std::move(reply.body());
  co_return out;
}

asio::awaitable<HttpResult> HttpClient::Impl::send_all(HttpRequest request, std::shared_ptr<bool> head_seen) const {
  std::string url = std::move(request.url);
  std::optional<Origin> first_origin;
  for (int hop = 0;; ++hop) {
    // Redacted only when an error needs it: the kept-alive path stays free of it.
    const auto shown = [&url] { return url_for_log(url); };
    if (!proto::url::is_allowed_cloud_base_url(url, proto::url::LoopbackHttp::any)) {
      co_return http_fail(HttpErrorKind::request, insecure_text(url));
    }
    const auto target = target_of(url);
    if (!target) co_return http_fail(HttpErrorKind::request, insecure_text(url));
    if (!first_origin) first_origin = target->origin;

    std::string wire = request.method + " " + target->path + " HTTP/1.1\r\nHost: " + target->host_header + "\r\n";
    // A request naming its own User-Agent sends that one in place of the client's.
    const bool own_agent = std::ranges::any_of(request.headers, [](const HttpHeader& h) {
      return ascii_iequals(h.name, "User-Agent");
    });
    if (!settings.user_agent.empty() && !own_agent) wire += "User-Agent: " + settings.user_agent + "\r\n";
    for (const auto& h : request.headers) {
      if (!header_value_ok(h.name) || !header_value_ok(h.value) || h.name.empty()) {
        co_return http_fail(HttpErrorKind::request, "invalid header for url (" + shown() + ")");
      }
      wire += h.name + ": " + h.value + "\r\n";
    }
    if (request.body) wire += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
    wire += "\r\n";
    if (request.body) wire += *request.body;

    // A kept connection the peer has closed meanwhile fails before any reply byte: such a
    // failure moves on to the next kept connection, then to a new one.
    const auto ex = co_await asio::this_coro::executor;
    IdlePool& pool = idle_pool_of(ex);
    const std::string key = std::to_string(id) + "|" + target->origin.key();
    std::optional<Exchange> got;
    for (;;) {
      auto kept = pool.take(key);
      const bool reused = kept.has_value();
      net::WsStream stream;
      if (reused) {
        stream = std::move(*kept);
      } else {
        auto fresh = co_await connect(*target, shown());
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        stream = std::move(*fresh);
      }
      bool got_bytes = false;
      auto r = co_await exchange(stream, wire, request.method == "HEAD", request.max_body, got_bytes, *head_seen);
      if (!r && reused && !got_bytes) continue;
      if (!r) {
        stream.abort();
        auto e = std::move(r.error());
        if (e.message != "body limit exceeded") {
          e.message = (e.kind == HttpErrorKind::body ? "error reading response body for url (" : "error sending request for url (") +
                      shown() + "): " + e.message;
        }
        co_return std::unexpected(std::move(e));
      }
      if (r->keep_alive) {
        pool.put(key, std::move(stream), settings.idle_keep, settings.idle_per_origin);
      } else {
        stream.abort();
      }
      got = std::move(*r);
      break;
    }
    HttpResponse& response = got->response;
    const auto location = response.header("Location");
    if (!is_redirect(response.status) || !location) {
      response.url = std::move(url);
      co_return std::move(response);
    }
    if (hop >= kMaxRedirects) co_return http_fail(HttpErrorKind::redirect, "too many redirects for url (" + shown() + ")");
    const auto next = resolve_location(url, *location);
    const auto next_target = next ? target_of(*next) : std::nullopt;
    // Same origin only: a token meant for this cloud never follows a redirect elsewhere.
    if (!next_target || !(next_target->origin == *first_origin)) {
      co_return http_fail(HttpErrorKind::redirect, "redirect to another origin refused");
    }
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const HttpHeader& h) {
        const auto n = net::ascii_lower(h.name);
        return n == "content-type" || n == "content-length";
      });
    }
    *head_seen = false;
    url = *next;
  }
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  const std::string url = request.url;
  auto head_seen = std::make_shared<bool>(false);
  const auto bound = request.attempt_bound.value_or(impl_->settings.attempt_bound);
  auto r = co_await with_timeout(impl_->send_all(std::move(request), head_seen), bound,
                                 HttpError{HttpErrorKind::timeout, {}});
  if (!r && r.error().kind == HttpErrorKind::timeout && r.error().message.empty()) {
    r.error().message = "operation timed out for url (" + url_for_log(url) + ")";
  }
  // Past the reply head the request has been answered: a slow body is no reason to try
  // the other client.
  if (!r && r.error().kind == HttpErrorKind::timeout && *head_seen) {
    r.error().kind = HttpErrorKind::body;
    r.error().message = "error reading response body for url (" + url_for_log(url) + "): operation timed out";
  }
  co_return r;
}

}  // namespace tavo::remote::cloud
