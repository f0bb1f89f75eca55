#pragma once
// Reaching a host's fast path when no direct path exists: hole punching towards the
// addresses a controller announced, and the relay UDP leg, a separate socket towards the
// UDP port of the relay that carries the session's WebSocket. Also the relay texts and keys
// that host, controller and relay share.
//
// Relay bind (kind 5, 36 bytes, unsealed, little-endian):
//   "TV" 5 role (1 host, 0 controller) | u64 relay UDP session id | u64 bind sequence |
//   16-byte bind MAC

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/udp/datagram.hpp"
#include "remote/udp/udp_io.hpp"

namespace tavo::remote::udp_fast {

class HostUdpMux;

inline constexpr std::string_view kRelayIdLabel = "tavo-relay-udp-sid-v1:";
inline constexpr std::string_view kRelayBindLabel = "tavo-relay-udp-bind-v1:";
static_assert(kRelayIdLabel.size() == 22 && kRelayBindLabel.size() == 23);

inline constexpr std::uint8_t kRelayRoleController = 0;
inline constexpr std::uint8_t kRelayRoleHost = 1;
inline constexpr std::uint64_t kRelayLegFirstBind = 1'000'000;

using RelayBindMac = std::array<std::uint8_t, 16>;

struct RelayWsInfo {
  std::string sid;
  std::uint16_t port = 0;
  std::string token;  // percent-decoded; empty when the URL has none

  friend bool operator==(const RelayWsInfo&, const RelayWsInfo&) = default;
};

/// The session id, port and token of a relay WebSocket URL ("wss://host[:port]/v1/relay/
/// <sid>?token=..."); nothing without a path under "v1/relay/" and a session id. Default
/// ports: 443 for "wss://", 80 for "ws://", 17690 without a scheme.
std::optional<RelayWsInfo> parse_relay_ws_info(std::string_view url);

/// The UDP address of an endpoint text ("udp://", "ws://" or "wss://" and a host with or
/// without a port, an IP literal or a name) with its port replaced by `port`. Names go to
/// the system resolver: this may block, so call it from the blocking pool. Nothing for
/// port 0 or a name that does not resolve.
std::optional<udp::UdpEndpoint> resolve_udp_endpoint_addr(std::string_view endpoint, std::uint16_t port);
/// The same for an IP literal only, without the resolver: nothing for a name.
std::optional<udp::UdpEndpoint> literal_udp_endpoint_addr(std::string_view endpoint, std::uint16_t port);
/// How long a path's set-up waits for that lookup: the system resolver has no bound of its own.
inline constexpr std::chrono::seconds kUdpLookupLimit{5};

std::uint64_t derive_relay_udp_session_id(std::string_view sid);
RelayBindMac derive_relay_udp_bind_mac(bool is_host, std::string_view sid, std::string_view token);
std::array<std::uint8_t, 36> build_relay_bind_datagram(std::uint8_t role, std::uint64_t session_id,
                                                       std::uint64_t sequence, const RelayBindMac& mac);

/// Where hole-punch probes go for the controller's announced addresses ("udp://" optional,
/// literal addresses with a port only): at most the first 12 texts; IPv4 loopback and ::1
/// skipped; for a routable public IPv4 also the neighbouring ports +1, -1, +2 (only while
/// the list holds at most 23 entries, and within 1024..65535).
std::vector<udp::UdpEndpoint> build_punch_targets(const std::vector<std::string>& texts);

/// Five rounds of probes (0, 30, 75, 150 and 280 ms apart) from the multiplexer's sockets
/// towards the controller's addresses, so that this side's NAT lets its packets in.
/// The first round is sent before this returns; the others later. Nothing waits for an
/// answer.
void punch_towards_peer_addrs(const HostUdpMux& mux, const std::vector<std::string>& texts);

/// The host's relay leg: a socket towards the relay's UDP port (the port of its WebSocket
/// URL) announced with four bind datagrams, and a relay-mode multiplexer on it. The name
/// of the relay is resolved on the blocking pool. Null when the URL is not a relay session
/// URL, the relay cannot be resolved, the socket cannot be set up or no network caches
/// are given. The leg counts its bytes on the session's meter in `net_caches`, if any.
boost::asio::awaitable<std::shared_ptr<HostUdpMux>> connect_relay_outbound(
    boost::asio::any_io_executor ex, std::string relay_ws_url, std::shared_ptr<net::NetCaches> net_caches);
/// The same once the relay's address is known (no resolving, no waiting).
std::shared_ptr<HostUdpMux> start_relay_leg_to(boost::asio::any_io_executor ex, const RelayWsInfo& info,
                                               const udp::UdpEndpoint& relay_addr, const net::NetCaches& net_caches);

/// The fast-path key of a session that arrived through a relay: the relay UDP session id
/// (8 bytes, little-endian) then 24 random bytes, so both legs carry the relay's id.
Result<udp::GeneratedUdpKey> generate_relay_udp_session_key(std::string_view sid);

}  // namespace tavo::remote::udp_fast
