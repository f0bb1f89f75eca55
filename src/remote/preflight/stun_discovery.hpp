#pragma once
// The public address and port that the outermost NAT gives this device's UDP traffic, as
// STUN servers see it. Lookups of the server names are cached for 300 s; a result for 45 s
// (a failed probe for 6 s); callers that ask at the same time share one probe (a single
// flight), which outlives callers that stop waiting and stores its result for the next.
// Nothing here reports an error: every failure is "no address".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tavo::remote::preflight {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

/// The IPv4 addresses of the first four `servers` ("host:port"), looked up at once with
/// 70 ms each, in the order the answers come; an IP already collected is not added again.
/// A non-empty result is cached for 300 s for an identical list.
boost::asio::awaitable<std::vector<UdpEndpoint>> resolve_stun_server_addrs(
    std::vector<std::string> servers);

/// One Binding request to every resolved server from a new socket (on `local_port` with
/// address reuse, or any port), waiting `timeout` for the first usable answer: not
/// 0.0.0.0, loopback, :: or ::1, and not port 0.
boost::asio::awaitable<std::optional<UdpEndpoint>> run_stun_probe_once(
    std::vector<std::string> servers, std::chrono::milliseconds timeout, std::uint16_t local_port);

/// Joins the flight in progress or starts one (a detached task running `make_probe()`),
/// then waits at most `wait` for its result.
using StunProbeFactory = std::function<boost::asio::awaitable<std::optional<UdpEndpoint>>()>;
boost::asio::awaitable<std::optional<UdpEndpoint>> execute_stun_singleflight_with(
    std::chrono::milliseconds wait, StunProbeFactory make_probe);

/// The public endpoint of this device's UDP traffic, under the profile in force
/// (`enable_stun_discovery`, `stun_servers`, `stun_timeout_ms`) and only while the UDP
/// preflight reports Ready. `bound` caps the wait (zero: none); with `local_port` 0 the
/// cache and the shared flight serve, else one probe from that port.
boost::asio::awaitable<std::optional<UdpEndpoint>> discover_stun_mapped_addr(
    std::chrono::milliseconds bound, std::uint16_t local_port);

/// The public endpoint of the caller's own bound socket (the caller reads nothing from it
/// meanwhile), waiting `timeout` clamped to 55..350 ms. A routable IPv4 result is cached.
boost::asio::awaitable<std::optional<UdpEndpoint>> discover_stun_on_udp_socket(
    boost::asio::ip::udp::socket& socket, std::vector<std::string> servers,
    std::chrono::milliseconds timeout);

/// The cached public IPv4 address when younger than 180 s and routable; never waits.
std::optional<boost::asio::ip::address_v4> cached_stun_public_ipv4();

/// Empties the preflight, STUN and server-name caches and forgets the flight in progress
/// (which still stores its result when it ends). After a change of network.
void invalidate_udp_preflight_cache();

namespace detail {
/// Moves the clock of the STUN caches forward (tests of the cache ages).
void advance_stun_cache_clock(std::chrono::steady_clock::duration by);
}  // namespace detail

}  // namespace tavo::remote::preflight
