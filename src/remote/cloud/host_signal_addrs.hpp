#pragma once
// Where controllers may reach this device when it hosts, as the mesh agent tells the cloud
// in its registration and in every third heartbeat: the interface addresses (LAN) and every
// address that may be reachable from outside (WAN), each source in a fixed order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tavo::remote::cloud {

class CloudClient;
struct CloudCaches;

inline constexpr std::chrono::milliseconds kHostUdpDiscoveryBudget{120};
inline constexpr std::chrono::milliseconds kHostStunBudget{140};

struct HostSignalAddrs {
  std::vector<std::string> lan;
  std::vector<std::string> wan;
};

/// The sources, replaceable for tests; `system_host_signal_sources` gives the real ones.
struct HostSignalSources {
  std::function<std::vector<boost::asio::ip::address>()> lan_ips;
  std::function<std::vector<std::string>()> port_mappings;
  /// The host UDP multiplexer's public endpoints ("udp://a.b.c.d:port"), within the budget.
  std::function<boost::asio::awaitable<std::vector<std::string>>(std::chrono::milliseconds)> udp_mux;
  /// The shared STUN discovery (no fixed local port), within the budget.
  std::function<boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>>(std::chrono::milliseconds)> stun;
  /// The address the cloud last observed for this device, from its cache; never waits.
  std::function<std::optional<std::string>()> observed;
};

/// The port mappings, the host multiplexer and the STUN discovery of `caches` (none: none
/// of these); `client` answers the observed address (none: no observed address).
HostSignalSources system_host_signal_sources(std::shared_ptr<CloudCaches> caches, const CloudClient* client);

/// LAN: the interface addresses with `port`. WAN: `seed` as given (duplicates and all), then
/// the IPv6 interface addresses, the port mappings, the UDP multiplexer's endpoints, the STUN
/// address and the observed address (both with `port`; an observed text that is no address
/// as it is, then ":port"), each text once at the place of its first source. Never fails;
/// waits at most the UDP and STUN budgets.
boost::asio::awaitable<HostSignalAddrs> collect_host_signal_addrs(HostSignalSources sources,
                                                                  std::vector<std::string> seed, std::uint16_t port);

}  // namespace tavo::remote::cloud
