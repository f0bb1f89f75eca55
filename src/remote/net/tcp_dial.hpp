#pragma once
// Dialing one TCP connection to one address, and the options of every TCP stream of the
// remote protocol. While a tunnel interface (VPN, proxy in tunnel mode, overlay) is up, an
// IPv4 dial first tries a socket bound to the physical interface, gives it a 120 ms head
// start, then races it against a fallback chain (a virtual interface whose subnet holds
// the destination, then the system's routing, then a plain connect).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "remote/net/local_ifaces.hpp"
#include "remote/net/socket_stream.hpp"

namespace tavo::remote::net {


/// The interface choices a dial asks for, and where its warnings go. The system set asks
/// the device's interfaces and writes warnings to the diagnostic log; tests give their own.
struct DialNetwork {
  std::function<std::optional<InterfaceBind>(const asio::ip::address_v4&)> physical_lan_bind;
  std::function<std::optional<InterfaceBind>()> egress_if_tun_active;
  std::function<std::optional<InterfaceBind>(const asio::ip::address_v4&)> virtual_nic_bind;
  std::function<void(std::string_view target, std::string_view message)> warn;
};

const DialNetwork& system_dial_network();

inline constexpr int kTunedSocketBuffer = 4'194'304;
inline constexpr std::chrono::milliseconds kPhysicalHeadStart{120};

/// No-delay, 4 MiB buffers, IPv4 type of service 0x88 (AF41), keep-alive after 15 s idle
/// every 5 s. Each option the platform refuses is skipped.
void configure_low_latency_tcp(TcpSocket& socket) noexcept;
/// The same on a descriptor. On a listening socket it is set once for every connection
/// it accepts: Linux hands each of these options down to the accepted sockets.
void configure_low_latency_tcp(int fd) noexcept;

/// No-delay and 4 MiB buffers, for the loopback frame server's sockets. Never fails.
void tune_loopback_frame_socket(TcpSocket& socket) noexcept;

/// An unconnected IPv4 socket on `ex` with 4 MiB buffers; with `bind`, pinned to its
/// interface and bound to its address (port 0). None when it cannot be made or bound.
std::optional<TcpSocket> build_tuned_v4_socket(const asio::any_io_executor& ex,
                                               const std::optional<InterfaceBind>& bind);

/// Dials `addr` (IPv4 or IPv6) as described above; the stream returned carries the
/// options of configure_low_latency_tcp. No time-out of its own: the caller bounds it.
asio::awaitable<IoResult<TcpSocket>> connect_single_tuned_tcp_addr(TcpEndpoint addr, DialNetwork net);
inline asio::awaitable<IoResult<TcpSocket>> connect_single_tuned_tcp_addr(TcpEndpoint addr) {
  return connect_single_tuned_tcp_addr(addr, system_dial_network());
}

/// The IPv4 fallback chain: a virtual interface bind, then an unbound tuned socket, then a
/// plain connect; the error of the last step that ran. Options are left to the caller.
asio::awaitable<IoResult<TcpSocket>> connect_v4_fallback_virtual_or_os(
    TcpEndpoint addr, asio::ip::address_v4 dest, DialNetwork net);

}  // namespace tavo::remote::net
