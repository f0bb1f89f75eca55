#pragma once
// Addresses worth punching towards. A punch offer carries the other device's addresses
// through the cloud; they are not trusted: before this device sends UDP punch packets and
// TCP attempts to them, the list is cut down to at most four well-formed addresses that are
// not loopback, multicast, link-local, documentation or (unless on one of this device's own
// /24 LAN subnets) private. Also the public IPv4 addresses under which this device is known,
// which smart connect compares a node's addresses with.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavo::remote::cloud {

class CloudClient;
struct CloudCaches;

inline constexpr std::size_t kMostPunchCandidates = 4;

/// Of `candidates` ("a.b.c.d:port" or "[v6]:port", optionally "udp://" first and white space
/// around), the first four that pass, in input order, each once, in canonical form with
/// their "udp://" kept. `permissive` (the cloud runs on this machine) lets loopback, private
/// and unique-local addresses through. The local /24 subnets are read anew at each call.
std::vector<std::string> sanitize_punch_hole_candidates(std::span<const std::string> candidates,
                                                        bool permissive);
/// The same over given LAN addresses of this device.
std::vector<std::string> sanitize_punch_hole_candidates(std::span<const std::string> candidates,
                                                        bool permissive,
                                                        std::span<const boost::asio::ip::address> local_lan_ips);

/// Where this device's public IPv4 addresses are known, each answering from a cache.
struct KnownWanSources {
  std::function<std::optional<boost::asio::ip::address_v4>()> stun;
  std::function<std::optional<boost::asio::ip::address_v4>()> port_mapping;
  std::function<std::optional<boost::asio::ip::address_v4>()> host_fast_path;
  /// The cloud's observation of this device's address; none without a client.
  std::function<std::optional<std::string>()> cloud_observation;
};

/// The STUN cache, the active port mapping and the host fast path, in that order, each
/// once; when none knows one, the cloud's observation if it is a public IPv4 address.
/// Never waits on the network; 0 to 3 entries.
std::vector<boost::asio::ip::address_v4> collect_local_known_public_wan_ipv4s(const KnownWanSources& sources);
/// The same from what `caches` keep (the STUN result, the port map, the advertised host
/// multiplexer) and the observation of `client` (none: no observation).
std::vector<boost::asio::ip::address_v4> collect_local_known_public_wan_ipv4s(const CloudCaches& caches,
                                                                             const CloudClient* client);

}  // namespace tavo::remote::cloud
