#include "remote/ws/server_upgrade.hpp"

#include "remote/ws/accept_key.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/ws/head_reader.hpp"
#include "remote/net/tcp_dial.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::ws {
namespace {

std::string_view second_word(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (start == i) return {};
    if (word == 1) return line.substr(start, i - start);
  }
  return {};
}

asio::awaitable<net::IoResult<AcceptedWsUpgrade>> accept_on(net::WsStream stream,
                                                       std::chrono::milliseconds line_timeout,
                                                       WsUpgradeCheck check) {
  WsReadBuffer buffer;
  HttpHeadParser parser = make_upgrade_request_parser();
  const net::IoError timed_out{net::IoErrorKind::timed_out, "WebSocket handshake timed out"};
  auto head = co_await read_http_head(stream, buffer, parser, line_timeout, timed_out, timed_out);
  if (!head) co_return std::unexpected(std::move(head.error()));
  auto request = upgrade_request_of(parser);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!request->key) {
    (void)co_await stream.write_all(net::as_bytes_span(kUpgrade400));
    (void)co_await stream.shutdown();
    co_return net::io_fail(net::IoErrorKind::invalid_data, "missing Sec-WebSocket-Key");
  }
  if (check) {
    if (auto refusal = check(*request)) {
      (void)co_await stream.write_all(net::as_bytes_span(*refusal));
      (void)co_await stream.shutdown();
      co_return net::io_fail(net::IoErrorKind::permission_denied, "WebSocket upgrade refused");
    }
  }
  const std::string answer = upgrade_101_response(*request->key);
  auto written = co_await stream.write_all(net::as_bytes_span(answer));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // A reliable UDP stream sends on its own schedule once woken; TCP has nothing to do.
  auto flushed = co_await stream.flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  const auto rest = buffer.data();
  co_return AcceptedWsUpgrade{std::move(stream), std::move(*request),
                              std::vector<std::uint8_t>(rest.begin(), rest.end())};
}

}  // namespace

HttpHeadParser make_upgrade_request_parser() {
  return HttpHeadParser({"sec-websocket-key", "origin"}, "HTTP upgrade header count exceeds limit");
}

net::IoResult<WsUpgradeRequest> upgrade_request_of(const HttpHeadParser& parser) {
  if (parser.first_line().empty()) return net::io_fail(net::IoErrorKind::unexpected_eof, "empty HTTP request");
  WsUpgradeRequest r;
  const std::string_view path = second_word(parser.first_line());
  if (!path.empty()) r.path = std::string(path);
  if (auto key = parser.header("sec-websocket-key")) r.key = std::string(*key);
  if (auto origin = parser.header("origin")) r.origin = std::string(*origin);
  return r;
}

std::string upgrade_101_response(std::string_view client_key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         compute_ws_accept_key(client_key) + "\r\n\r\n";
}

asio::awaitable<net::IoResult<AcceptedWsUpgrade>> accept_ws_upgrade(net::TcpSocket socket, net::StreamRole role,
                                                                    WsUpgradeCheck check) {
  net::configure_low_latency_tcp(socket);
  co_return co_await accept_ws_upgrade_stream(net::make_tcp_stream(std::move(socket), role), kUpgradeLineTimeout,
                                              std::move(check));
}

asio::awaitable<net::IoResult<AcceptedWsUpgrade>> accept_ws_upgrade_stream(
    net::WsStream stream, std::chrono::milliseconds line_timeout, WsUpgradeCheck check) {
  co_return co_await net::no_throw(accept_on(std::move(stream), line_timeout, std::move(check)));
}

}  // namespace tavo::remote::ws
