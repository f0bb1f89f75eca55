#include "remote/ws/client_connect.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/ws/accept_key.hpp"
#include "remote/udp_stream/stream.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/endpoint.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/ws/head_reader.hpp"
#include "remote/net/relay_meter.hpp"
#include "remote/net/text_util.hpp"
#include "remote/ws/tls.hpp"

namespace tavo::remote::ws {
namespace {

void abort_losing_ws_stream(net::WsStream& s) noexcept { s.abort(); }

// The reliable stream over UDP towards a literal socket address.
asio::awaitable<net::IoResult<net::WsStream>> open_udp_transport(const net::WsEndpoint& ep, net::StreamRole role,
                                                                 std::shared_ptr<udp_stream::PunchedSockets> punched) {
  const auto addr = net::parse_socket_addr(ep.dial_address);
  if (!addr) {
    co_return net::io_fail(net::IoErrorKind::invalid_input,
                      fmt::format("invalid UDP endpoint {}: invalid socket address syntax",
                                  ep.dial_address));
  }
  auto stream = co_await udp_stream::connect_udp_reliable_stream(
      udp_stream::UdpEndpoint(addr->address(), addr->port()), std::chrono::milliseconds(1200), {}, std::move(punched));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return net::WsStream(std::move(*stream), role);
}

asio::awaitable<net::IoResult<net::WsStream>> open_transport(const net::WsEndpoint& ep, bool secure, bool public_relay,
                                                             net::StreamRole role, const WsClientOptions& o) {
  auto tcp = co_await net::fast_tcp_connect_opts(ep.dial_address, o.dial_timeout, public_relay, o.dial);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  if (!secure) co_return net::make_tcp_stream(std::move(*tcp), role);
  std::shared_ptr<const TlsClientConfig> tls = o.tls;
  if (!tls) {
    auto shared = tls_client_config();
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    tls = *shared;
  }
  co_return co_await tls_client_handshake(std::move(*tcp), *tls, net::strip_port_for_sni(ep.host), o.tls_timeout, role);
}

std::string upgrade_request(const net::WsEndpoint& ep, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: TaVoRemote/{}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      ep.path, ep.host, proto::policy::app_display_version(), key);
}

asio::awaitable<net::IoResult<WsConnectResult>> connect(std::string url, std::string default_path, net::StreamRole role,
                                                        WsClientOptions options) {
  if (!options.dial.caches) co_return net::io_fail(net::IoErrorKind::other, std::string(net::kNoNetCaches));
  const std::string_view trimmed = trim_white_space(url);
  const net::WsEndpoint ep = net::parse_ws_endpoint(trimmed, default_path);
  const bool udp = trimmed.size() >= 6 && trimmed.starts_with("udp://");
  const bool public_relay = options.dial.caches->public_relays.is_marked(trimmed, std::chrono::steady_clock::now());
  net::IoResult<net::WsStream> opened =
      udp ? co_await open_udp_transport(ep, role, options.punched)
          : co_await open_transport(ep, trimmed.starts_with("wss://"), public_relay, role, options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Until the upgrade succeeds, giving up resets the connection instead of closing it.
  net::RacedSocketGuard<net::WsStream> guard(std::move(*opened), &abort_losing_ws_stream);
  net::WsStream& stream = guard.get();

  const std::string key = generate_ws_client_key();
  const std::string request = upgrade_request(ep, key);
  auto written = co_await stream.write_all(net::as_bytes_span(request));
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto flushed = co_await stream.flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));

  WsReadBuffer buffer;
  HttpHeadParser parser = make_upgrade_response_parser();
  parser.set_first_line_check([](std::string_view line) -> std::optional<net::IoError> {
    if (is_switching_protocols_status(line)) return std::nullopt;
    return net::IoError{net::IoErrorKind::connection_refused,
                   "WebSocket upgrade rejected: " + std::string(trim_white_space(line))};
  });
  const net::IoError status_timed_out{net::IoErrorKind::timed_out, "WebSocket upgrade response timeout"};
  const net::IoError header_timed_out{net::IoErrorKind::timed_out, "WebSocket header timeout"};
  auto head = co_await read_http_head(stream, buffer, parser, options.line_timeout, status_timed_out,
                                      header_timed_out);
  if (!head) co_return std::unexpected(std::move(head.error()));
  const auto accept = parser.header("sec-websocket-accept");
  if (!accept || *accept != compute_ws_accept_key(key)) {
    co_return net::io_fail(net::IoErrorKind::invalid_data, "Sec-WebSocket-Accept mismatch");
  }
  WsConnectResult result;
  if (auto caps = parser.header("x-tavo-relay-caps")) {
    if (auto read = proto::records::read_relay_transport_capabilities(*caps)) result.relay_caps = *read;
  }
  result.stream = guard.take();
  const auto rest = buffer.data();
  result.leftover.assign(rest.begin(), rest.end());
  if (auto session = net::extract_relay_base_session_and_role(trimmed)) {
    if (auto meter = options.dial.caches->relay_meters.lookup(session->base_session_id, session->role)) {
      meter->rx_bytes.fetch_add(result.leftover.size());
      result.stream = net::WsStream::metered(std::move(result.stream), std::move(meter));
    }
  }
  co_return result;
}

}  // namespace

HttpHeadParser make_upgrade_response_parser() {
  return HttpHeadParser({"sec-websocket-accept", "x-tavo-relay-caps"},
                        "WebSocket response header count exceeds limit");
}

bool is_switching_protocols_status(std::string_view line) {
  // "HTTP/1.1 101 Switching Protocols": the code is the second word, not any "101".
  if (!line.starts_with("HTTP/")) return false;
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (!rest.starts_with("101")) return false;
  rest.remove_prefix(3);
  return rest.empty() || rest[0] == ' ' || rest[0] == '\r' || rest[0] == '\n';
}

asio::awaitable<net::IoResult<WsConnectResult>> client_ws_connect_with_caps_inner(std::string url,
                                                                                  std::string default_path,
                                                                                  net::StreamRole role,
                                                                                  WsClientOptions options) {
  co_return co_await net::no_throw(connect(std::move(url), std::move(default_path), role, std::move(options)));
}

asio::awaitable<net::IoResult<WsConnectResult>> client_ws_connect_with_caps(std::string url, std::string default_path,
                                                                            net::StreamRole role,
                                                                            WsClientOptions options) {
  co_return co_await client_ws_connect_with_caps_inner(std::move(url), std::move(default_path), role,
                                                       std::move(options));
}

asio::awaitable<net::IoResult<WsConnectResult>> client_ws_connect(std::string url, std::string default_path,
                                                                  net::StreamRole role, WsClientOptions options) {
  auto r = co_await client_ws_connect_with_caps(std::move(url), std::move(default_path), role, std::move(options));
  if (r) r->relay_caps.reset();
  co_return r;
}

}  // namespace tavo::remote::ws
