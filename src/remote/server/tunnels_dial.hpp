#pragma once
// Opening the target connection of a host TCP tunnel: the name resolved (bounded), every
// candidate address judged by the target policy before any connection is tried, then the
// candidates tried one after the other, each attempt and the whole step bounded.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "remote/net/connect_race.hpp"

namespace tavo::remote::server {

/// "host:port" of `ep`, an IPv6 host in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

struct TunnelDialLimits {
  std::chrono::milliseconds resolve{5000};
  std::chrono::milliseconds attempt{2000};
  std::chrono::milliseconds total{6000};
};

struct TunnelDialTarget {
  std::string host;          // trimmed, brackets removed
  std::string display_host;  // as the controller wrote it, trimmed
  std::uint16_t port = 0;
  std::string scope;         // the host's tunnel scope text
};

struct TunnelDialed {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint resolved;  // the peer actually connected
};

struct TunnelDialError {
  std::string code;     // "TUNNEL_RESOLVE_FAILED", "PERM_TUNNEL_TARGET_BLOCKED", ...
  std::string message;  // the reply's message
};

/// Called once when a candidate address is refused by the policy, with the detail of the
/// security event ("target={}:{} ip={} reason={}").
using TunnelBlockedReport = std::function<void(std::string_view detail)>;

/// Resolves, judges and connects. The socket has Nagle's algorithm disabled.
boost::asio::awaitable<std::expected<TunnelDialed, TunnelDialError>> dial_tcp_tunnel_target(
    TunnelDialTarget target, TunnelBlockedReport on_blocked, net::Resolver resolve, TunnelDialLimits limits);

/// The target host of a request: trimmed, leading '[' and trailing ']' removed, trimmed again.
std::string normalize_tunnel_host(std::string_view remote_host);

}  // namespace tavo::remote::server
