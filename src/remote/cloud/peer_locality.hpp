#pragma once
// How near a mesh node is, and which of its published addresses are worth a direct probe,
// in which order, as LAN or WAN candidates. Pure decisions over address texts and this
// device's facts: nothing here sends or waits on the network.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "proto/cloud/mesh_node.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::cloud {

enum class PeerLanLocality : std::uint8_t { SameLan, OverlayMesh, DifferentWan, RemoteWan };

/// "SameLan", "OverlayMesh", "DifferentWan" or "RemoteWan" (log lines).
std::string_view locality_name(PeerLanLocality locality);

/// The IP of an endpoint text: trimmed, a leading "udp://" dropped (when the trimmed text
/// is longer than 5 characters), then a socket address ("a.b.c.d:p", "[v6]:p") or a bare
/// IPv4 or IPv6 address. Anything else (host names) gives none.
std::optional<boost::asio::ip::address> parse_endpoint_ip(std::string_view text);

/// Where the node is, from this device's LAN addresses (texts "a.b.c.d:p" / "[v6]:p" as
/// detect_local_lan_ips lists them), its known public IPv4 addresses and the node's LAN
/// and WAN addresses (in that order).
PeerLanLocality classify_peer_lan_locality(std::span<const std::string> local_lan_ips,
                                           std::span<const boost::asio::ip::address_v4> local_public_ipv4s,
                                           std::span<const std::string> peer_lan_addrs,
                                           std::span<const std::string> peer_wan_addrs);

/// Which local interface covers an IPv4 address (a seam over the interface table, so tests
/// can stand in a VPN or a LAN).
struct LocalBinds {
  std::function<std::optional<net::InterfaceBind>(const boost::asio::ip::address_v4&)> physical_lan;
  std::function<std::optional<net::InterfaceBind>(const boost::asio::ip::address_v4&)> virtual_nic;
  /// Over the machine's interfaces, read at each question.
  static LocalBinds system();
  /// Over one read of them.
  static LocalBinds over(std::shared_ptr<const net::IfaceSnapshot> interfaces);
};

/// What the candidate step reads.
struct CandidateInputs {
  const proto::cloud::MeshNodeSummary* node = nullptr;
  const proto::records::DynamicNetworkProfile* profile = nullptr;
  bool udp_open = false;
  PeerLanLocality locality = PeerLanLocality::RemoteWan;
  /// This device's LAN addresses as texts (as for classify_peer_lan_locality).
  std::span<const std::string> local_lan_ips;
  std::span<const boost::asio::ip::address_v4> known_public_ipv4s;
  LocalBinds binds;
};

/// The outcome of the candidate step: the filtered list in probe order, its split into
/// LAN and WAN candidates (each without repeats), and whether the node shares this
/// device's LAN.
struct DirectCandidates {
  std::vector<std::string> ordered;
  std::vector<std::string> lan;
  std::vector<std::string> wan;
  bool my_lan = false;
};

/// Whether this device may dial IPv6 directly: the profile allows it and some local
/// address text begins with "[".
bool has_ipv6_direct_ability(const proto::records::DynamicNetworkProfile& profile,
                             std::span<const std::string> local_lan_ips);

/// The order key (0 best .. 5) of one candidate text.
int direct_candidate_rank(std::string_view text, PeerLanLocality locality,
                          std::span<const std::array<std::uint8_t, 3>> local_slash24s, bool ipv6_direct_ability);

/// Filter, order and split of the node's addresses.
DirectCandidates build_direct_candidates(const CandidateInputs& in);

}  // namespace tavo::remote::cloud
