#pragma once
// The UDP hole-punch branch of smart connect: learn this device's public UDP mapping on
// the very socket that will punch, swap candidate addresses with the host over signalling,
// send one probe datagram to each of the host's "udp://" IPv4 candidates (after the
// candidate sanitising that host offers get) and leave the punched socket among the
// controller's punched sockets, where the reliable UDP stream picks it up when the connect
// dials "udp://" there.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/punch_request.hpp"

namespace tavo::remote::udp_stream {
class PunchedSockets;
}

namespace tavo::remote::cloud {

struct CloudCaches;

struct UdpPunchInputs {
  /// The punch cooldowns, the mesh agent's brokers and the UDP path caches; without them
  /// nothing is asked.
  std::shared_ptr<CloudCaches> caches;
  /// Where the punched socket is left for the connect that dials "udp://" next (the
  /// controller's); without it the probes go out and no connect reuses the socket.
  std::shared_ptr<udp_stream::PunchedSockets> punched;
  std::string controller_device_id;
  std::string target_device_id;
  std::optional<CloudClient> cloud_client;
  std::optional<std::string> access_token;
  /// Capped at `stun_cap`.
  std::chrono::milliseconds stun_budget{140};
  /// The longest the STUN question may take: 110 ms (tests on loaded machines give more).
  std::chrono::milliseconds stun_cap{110};
  /// Offer this device's IPv6 LAN addresses.
  bool ipv6_lan = true;
  /// Bound of the address swap.
  std::chrono::milliseconds request_limit{850};
  PunchRequestTimings request_timings;
};

/// The host's candidate addresses as it sent them, sanitised (at most four, no special
/// ranges; loopback and unique-local only for a cloud on this machine), or an empty list on
/// every failure. Never fails; may be dropped at any await.
boost::asio::awaitable<std::vector<std::string>> prepare_udp_punch_path(UdpPunchInputs in);

}  // namespace tavo::remote::cloud
