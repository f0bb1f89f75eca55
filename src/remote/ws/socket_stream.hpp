#pragma once
// WsStreams over sockets of the runtime: plain TCP and TLS over TCP. For the dialers, the
// upgrade code and tests; sessions only see WsStream.

#include <chrono>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "remote/ws/stream.hpp"

struct ssl_ctx_st;

namespace tavo::remote::ws {

using TcpSocket = asio::ip::tcp::socket;
using TcpEndpoint = asio::ip::tcp::endpoint;

class TlsClientConfig;

/// The `Tcp` form of a stream. Shutdown ends the write side; flushing does nothing.
WsStream make_tcp_stream(TcpSocket socket);

/// The connected socket under a `Tcp` stream, or null for other kinds.
TcpSocket* tcp_socket_of(WsStream& stream);

/// Resets the connection (SO_LINGER on with 0 s, then close), so the peer sees a reset
/// instead of an orderly end. Never fails.
void abort_losing_tcp_stream(TcpSocket& socket) noexcept;

/// Runs the TLS client handshake over `socket`: the server certificate must chain to a
/// root of `config` and name `server_name` (a DNS name, or an IP literal checked against
/// the certificate's IP addresses). Errors: "invalid TLS host: invalid dns name"
/// (invalid_input), "WSS TLS handshake timed out" (timed_out) after `limit`, "TLS handshake
/// failed: {}" (connection_aborted). On failure the TCP connection is closed normally.
asio::awaitable<IoResult<WsStream>> tls_client_handshake(TcpSocket socket,
                                                         const TlsClientConfig& config,
                                                         std::string_view server_name,
                                                         std::chrono::milliseconds limit);

/// The server side of a TLS handshake over an accepted socket, with the certificate and
/// key already in `server_ctx`. For local TLS endpoints and tests; the same stream type.
asio::awaitable<IoResult<WsStream>> tls_server_handshake(TcpSocket socket, ssl_ctx_st* server_ctx,
                                                         std::chrono::milliseconds limit);

/// The negotiated protocol version of a `Tls` stream ("TLSv1.3"), empty for other kinds.
std::string_view tls_version_of(WsStream& stream);

}  // namespace tavo::remote::ws
