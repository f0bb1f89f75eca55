#pragma once
// UDP sockets of the LAN probes and listeners: one tied to the physical LAN interface, one
// that several listeners may hold on a well-known port at once. Both are registered with
// the runtime of `ex`; a failure gives nothing.

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::discovery {

/// A broadcast-capable socket bound to port 0 of the physical LAN interface serving
/// `dest` (tied to that interface), or, without `dest`, serving the first non-loopback
/// IPv4 address of `net::detect_local_lan_ips`. Nothing when no physical interface serves it.
std::optional<boost::asio::ip::udp::socket> bind_physical_lan_probe_udp(
    const boost::asio::any_io_executor& ex, std::optional<boost::asio::ip::address_v4> dest);
/// The same over one read of the interfaces.
std::optional<boost::asio::ip::udp::socket> bind_physical_lan_probe_udp(
    const boost::asio::any_io_executor& ex, std::optional<boost::asio::ip::address_v4> dest,
    const net::LocalInterfaces& interfaces);

/// 0.0.0.0 on `port`, else on `port` + 1 (saturating), with address and port reuse and
/// broadcast; nothing when both binds fail.
std::optional<boost::asio::ip::udp::socket> bind_reusable_lan_udp_listener(
    const boost::asio::any_io_executor& ex, std::uint16_t port);

}  // namespace tavo::remote::discovery
