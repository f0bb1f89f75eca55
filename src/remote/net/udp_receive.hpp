#pragma once
// Bounded UDP receives for the discovery, STUN and probe loops. Readiness is awaited and
// the datagram then taken without blocking, so a wait that loses a race or is cancelled
// never swallows a datagram.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace tavo::remote::net {

struct UdpReceive {
  enum class Status : std::uint8_t { datagram, timed_out, failed };
  Status status = Status::timed_out;
  std::size_t size = 0;                       // bytes copied (a longer datagram is cut)
  boost::asio::ip::udp::endpoint from;
  boost::system::error_code error;            // for `failed`
  // The interface the datagram arrived on, where the socket reports it (IPv4 with
  // IP_PKTINFO turned on: see report_arrival_interface).
  std::optional<std::uint32_t> if_index;
};

/// Has an IPv4 `socket` report the interface each datagram arrives on (UdpReceive::if_index);
/// false when the system refuses.
bool report_arrival_interface(boost::asio::ip::udp::socket& socket);

/// The next datagram on `socket` (non-blocking mode), or timed_out at `deadline`, or the
/// receive error. A deadline already past still takes a datagram that is waiting.
boost::asio::awaitable<UdpReceive> receive_until(boost::asio::ip::udp::socket& socket,
                                                 std::span<std::uint8_t> buffer,
                                                 std::chrono::steady_clock::time_point deadline);

/// Takes a waiting datagram without waiting: `datagram`, `failed`, or `timed_out` when
/// none is waiting.
UdpReceive receive_now(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer);

}  // namespace tavo::remote::net
