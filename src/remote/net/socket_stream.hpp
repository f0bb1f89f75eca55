#pragma once
// WsStreams over TCP sockets of the runtime. For the dialers, the upgrade code and tests;
// sessions only see WsStream.

#include <chrono>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "remote/net/stream.hpp"

namespace tavo::remote::net {

using TcpSocket = asio::ip::tcp::socket;
using TcpEndpoint = asio::ip::tcp::endpoint;

/// The `Tcp` form of a stream, bounded as `role` says. Shutdown ends the write side;
/// flushing does nothing.
WsStream make_tcp_stream(TcpSocket socket, StreamRole role);

/// The connected socket under a `Tcp` stream, or null for other kinds.
TcpSocket* tcp_socket_of(WsStream& stream);

/// Resets the connection (SO_LINGER on with 0 s, then close), so the peer sees a reset
/// instead of an orderly end. Never fails.
void abort_losing_tcp_stream(TcpSocket& socket) noexcept;

}  // namespace tavo::remote::net
