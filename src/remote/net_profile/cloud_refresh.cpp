#include "remote/net_profile/cloud_refresh.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/stream.hpp"
#include "remote/ws/tls.hpp"

namespace tavo::remote::net_profile {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto kProfileFetchLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxProfileBody = 256 * 1024;
constexpr std::size_t kMaxReplyHead = 16 * 1024;

struct Target {
  bool https = false;
  std::string connect;      // "host:port" for the dialer
  std::string server_name;  // for TLS
  std::string host_header;
  std::string path;
};

Result<Target> target_of(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("invalid URL " + std::string(url));
  Target t;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return fail("unsupported URL scheme " + std::string(parsed->scheme()));
  }
  t.https = scheme == boost::urls::scheme::https;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("URL without host");
  if (const auto p = parsed->encoded_path(); !p.empty() && p.front() != '/') return fail("invalid URL");
  const std::string host(parsed->encoded_host());
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (t.https ? "443" : "80");
  t.connect = host + ":" + port;
  t.server_name = std::string(parsed->host_address());
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

asio::awaitable<Result<HttpReply>> exchange(std::string url,
                                            std::vector<std::pair<std::string, std::string>> headers,
                                            const ws::TlsClientConfig* tls, std::size_t max_body) {
  TRY_CO(const Target t, target_of(url));
  if (t.https && tls == nullptr) co_return fail("no TLS settings for " + url);
  auto tcp = co_await net::fast_tcp_connect_opts(t.connect, std::chrono::milliseconds(kProfileFetchLimit), false);
  if (!tcp) co_return fail(tcp.error().message);
  net::WsStream stream;
  if (t.https) {
    auto s = co_await ws::tls_client_handshake(std::move(*tcp), *tls, t.server_name,
                                               std::chrono::milliseconds(kProfileFetchLimit));
    if (!s) co_return fail(s.error().message);
    stream = std::move(*s);
  } else {
    stream = net::make_tcp_stream(std::move(*tcp));
  }
  std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host_header +
                        "\r\nConnection: close\r\nUser-Agent: TaVoRemote\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  const auto sent = co_await stream.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!sent) co_return fail(sent.error().message);

  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxReplyHead);
  parser.body_limit(max_body);
  parser.eager(true);
  std::vector<std::uint8_t> chunk(16 * 1024);
  std::string pending;
  for (;;) {
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return fail(n.error().message);
    boost::beast::error_code ec;
    if (*n == 0) {
      if (!pending.empty()) parser.put(asio::buffer(pending), ec);
      if (!ec) parser.put_eof(ec);
      if (ec) co_return fail(ec.message());
      break;
    }
    pending.append(reinterpret_cast<const char*>(chunk.data()), *n);
    const std::size_t used = parser.put(asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec && ec != http::error::need_more) co_return fail(ec.message());
    if (parser.is_done()) break;
  }
  if (!parser.is_done()) co_return fail("incomplete HTTP reply");
  stream.abort();
  auto reply = parser.release();
  co_return HttpReply{reply.result_int(), std::move(reply.body())};
}

}  // namespace

asio::awaitable<Result<HttpReply>> http_get_once(std::string url,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 const ws::TlsClientConfig* tls,
                                                 std::chrono::milliseconds limit, std::size_t max_body) {
  co_return co_await with_timeout(exchange(std::move(url), std::move(headers), tls, max_body), limit,
                                  "timed out after " + std::to_string(limit.count()) + " ms");
}

std::string http_status_text(unsigned status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  return std::to_string(status) + (reason.empty() ? std::string() : " " + std::string(reason));
}

asio::awaitable<Result<DynamicNetworkProfile>> refresh_network_profile_with(
    NetProfileStore& store, std::string base_url, const ws::TlsClientConfig& tls,
    std::chrono::milliseconds limit) {
  std::string_view base = trim_white_space(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) co_return fail("empty cloud base URL");
  const std::string url = std::string(base) + "/v1/public/network-profile";
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Accept", "application/json");
  auto reply = co_await http_get_once(url, std::move(headers), &tls, limit, kMaxProfileBody);
  if (!reply) co_return fail("network profile fetch failed: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return fail("network profile HTTP " + http_status_text(reply->status));
  }
  auto profile = tavo::json::read_json<DynamicNetworkProfile>(reply->body);
  if (!profile) co_return fail("invalid network profile JSON: " + profile.error());
  co_return store.apply(*profile, true);
}

asio::awaitable<Result<DynamicNetworkProfile>> refresh_network_profile_from_cloud(std::string base_url) {
  if (trim_white_space(base_url).empty()) co_return fail("empty cloud base URL");
  auto tls = ws::tls_http_client_config();
  if (!tls) co_return fail(tls.error().message);
  co_return co_await refresh_network_profile_with(active_net_profile_store(), std::move(base_url), *tls,
                                                  std::chrono::milliseconds(kProfileFetchLimit));
}

}  // namespace tavo::remote::net_profile
