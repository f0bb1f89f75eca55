#pragma once
// The accepting side of the WebSocket opening handshake: a request line and at most 63
// header lines, each line at most 8192 bytes and 10 s, only the key header required;
// answered with a fixed 101 or 400. The request's path and Origin go to the caller, who
// refuses what it does not serve (wrong paths, browser origins); bytes the client sent
// right behind its request are handed on, not lost.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/ws/http_head.hpp"
#include "remote/net/socket_stream.hpp"

namespace tavo::remote::ws {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kUpgradeLineTimeout{10};

struct WsUpgradeRequest {
  std::string path = "/";             // second word of the request line ("/" when absent)
  std::optional<std::string> origin;  // the Origin header, when sent
  std::optional<std::string> key;     // Sec-WebSocket-Key, when sent

  friend bool operator==(const WsUpgradeRequest&, const WsUpgradeRequest&) = default;
};

/// The parser of an upgrade request's head (feed it, then read the request once done).
HttpHeadParser make_upgrade_request_parser();

/// What a finished head asks for. Error: "empty HTTP request" (unexpected_eof) when the
/// peer closed before sending a request line.
net::IoResult<WsUpgradeRequest> upgrade_request_of(const HttpHeadParser& parser);

struct AcceptedWsUpgrade {
  net::WsStream stream;
  WsUpgradeRequest request;
  std::vector<std::uint8_t> leftover;  // frame bytes that arrived with the request
};

/// Looks at a request before it is answered: none accepts it; a text is the whole HTTP
/// answer to send instead of the 101 (kUpgrade403, kUpgrade404), after which the stream is
/// closed and the accept fails with "WebSocket upgrade refused" (permission_denied).
using WsUpgradeCheck = std::function<std::optional<std::string_view>(const WsUpgradeRequest&)>;

/// Applies net::configure_low_latency_tcp, then accepts the upgrade over the socket, whose
/// stream is bounded as `role` says.
asio::awaitable<net::IoResult<AcceptedWsUpgrade>> accept_ws_upgrade(net::TcpSocket socket, net::StreamRole role,
                                                                    WsUpgradeCheck check = {});

/// The handshake over any stream. Errors: "WebSocket handshake timed out" (timed_out),
/// "empty HTTP request", the line errors of HttpHeadParser, "HTTP upgrade header count
/// exceeds limit", and "missing Sec-WebSocket-Key" (invalid_data, after the 400 answer
/// was written and the stream closed), "WebSocket upgrade refused"; stream errors as
/// reported. Each line must arrive within `line_timeout` of its start.
asio::awaitable<net::IoResult<AcceptedWsUpgrade>> accept_ws_upgrade_stream(
    net::WsStream stream, std::chrono::milliseconds line_timeout = kUpgradeLineTimeout,
    WsUpgradeCheck check = {});

inline constexpr std::string_view kUpgrade400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kUpgrade403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kUpgrade404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

/// The 101 answer for a client key.
std::string upgrade_101_response(std::string_view client_key);

}  // namespace tavo::remote::ws
