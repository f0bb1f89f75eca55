#pragma once
// Every outgoing WebSocket is opened here: the URL's scheme picks the transport ("ws://"
// plain TCP, "wss://" TLS, a bare "host:port" plain TCP), the connect race dials, the
// upgrade request is written and the answer checked. The caller gets the stream, the
// bytes that arrived behind the 101 answer (parse them first), and what a relay announced
// in "x-tavo-relay-caps". Streams to a relay session with a byte meter registered in the
// dial's network caches come back metered. "udp://" runs the WebSocket over the reliable stream over UDP (a literal
// socket address only, handshake bound 1.2 s).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/records/relay_transport_caps.hpp"
#include "remote/ws/http_head.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/ws/tls.hpp"

namespace tavo::remote::udp_stream {
class PunchedSockets;
}

namespace tavo::remote::ws {

namespace asio = boost::asio;

struct WsConnectResult {
  net::WsStream stream;
  std::vector<std::uint8_t> leftover;
  std::optional<proto::records::RelayTransportCapabilities> relay_caps;
};

struct WsClientOptions {
  net::DialOptions dial;
  /// TLS settings for "wss://"; the process-wide ones (system trust store) when null.
  std::shared_ptr<const TlsClientConfig> tls;
  std::chrono::milliseconds dial_timeout{6000};
  std::chrono::milliseconds tls_timeout{6000};
  std::chrono::milliseconds line_timeout{10000};
  /// Where a "udp://" dial looks for a socket punched towards its peer (none: it makes its
  /// own socket).
  std::shared_ptr<udp_stream::PunchedSockets> punched;
};

/// Dials `url` (default path when it names none) and upgrades; the stream is bounded as
/// `role` says from the upgrade on. Each step is bounded (dial and TLS 6 s, the status line
/// and each header line 10 s); callers add their own overall bound. Errors: those of the
/// dial and TLS, "WebSocket upgrade response timeout", "WebSocket upgrade rejected: {status
/// line}", "WebSocket header timeout", "WebSocket response header count exceeds limit",
/// "Sec-WebSocket-Accept mismatch", the line errors. Without `options.dial.caches`:
/// kNoNetCaches, and nothing is dialled.
asio::awaitable<net::IoResult<WsConnectResult>> client_ws_connect_with_caps_inner(std::string url,
                                                                                  std::string default_path,
                                                                                  net::StreamRole role,
                                                                                  WsClientOptions options = {});
asio::awaitable<net::IoResult<WsConnectResult>> client_ws_connect_with_caps(std::string url, std::string default_path,
                                                                            net::StreamRole role,
                                                                            WsClientOptions options = {});
/// The same; the relay capabilities are left empty.
asio::awaitable<net::IoResult<WsConnectResult>> client_ws_connect(std::string url, std::string default_path,
                                                                  net::StreamRole role, WsClientOptions options = {});

/// The parser of an upgrade response's head.
HttpHeadParser make_upgrade_response_parser();

/// Whether a status line is a 101 answer: "HTTP/" version, then the status code 101.
bool is_switching_protocols_status(std::string_view status_line);

}  // namespace tavo::remote::ws
