#include "base/ipv4_prefix.hpp"
#include "remote/cloud/punch_candidates.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "base/utf8.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/portmap/nat_pmp.hpp"

namespace tavo::remote::cloud {

namespace {

namespace ip = boost::asio::ip;

using Prefix = std::array<std::uint8_t, 3>;

Prefix prefix_of(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return {b[0], b[1], b[2]};
}

bool accept_v4(const ip::address_v4& a, bool permissive, const std::set<Prefix>& local) {
  if (a.is_unspecified() || a == ip::address_v4::broadcast()) return false;
  if (a.is_multicast() || in_ipv4_prefix(a, ipv4_number(169, 254, 0, 0), 16)) return false;
  if (in_ipv4_prefix(a, ipv4_number(192, 0, 2, 0), 24) || in_ipv4_prefix(a, ipv4_number(198, 51, 100, 0), 24) ||
      in_ipv4_prefix(a, ipv4_number(203, 0, 113, 0), 24))
    return false;
  if (a.is_loopback()) return permissive;
  if (net::is_private_ipv4(a)) return permissive || local.contains(prefix_of(a));
  return true;
}

bool accept_v6(const ip::address_v6& a, bool permissive, const std::set<Prefix>& local) {
  // An IPv4 address in IPv6 clothing reaches the IPv4 address on a dual-stack socket: it is
  // judged as that address.
  if (a.is_v4_mapped()) return accept_v4(ip::make_address_v4(ip::v4_mapped, a), permissive, local);
  if (a.is_unspecified() || a.is_multicast() || a.is_link_local()) return false;
  if ((a.to_bytes()[0] & 0xFE) == 0xFC || a.is_loopback()) return permissive;
  return true;
}

}  // namespace

std::vector<std::string> sanitize_punch_hole_candidates(std::span<const std::string> candidates, bool permissive,
                                                        std::span<const ip::address> local_lan_ips) {
  std::set<Prefix> local;
  for (const auto& a : local_lan_ips)
    if (a.is_v4()) local.insert(prefix_of(a.to_v4()));
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    if (out.size() >= kMostPunchCandidates) break;
    std::string_view text = trim_white_space(candidate);
    const bool udp = text.size() >= 6 && text.starts_with("udp://");
    if (udp) text.remove_prefix(6);
    const auto addr = net::parse_socket_addr(text);
    if (!addr || addr->port() < 1024) continue;
    const ip::address a = addr->address();
    if (!(a.is_v4() ? accept_v4(a.to_v4(), permissive, local) : accept_v6(a.to_v6(), permissive, local))) continue;
    std::string canonical = a.is_v4() ? a.to_string() : "[" + a.to_string() + "]";
    canonical = (udp ? "udp://" : "") + canonical + ":" + std::to_string(addr->port());
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  return out;
}

std::vector<std::string> sanitize_punch_hole_candidates(std::span<const std::string> candidates, bool permissive) {
  const auto local = net::detect_local_lan_ips();
  return sanitize_punch_hole_candidates(candidates, permissive, local);
}

std::vector<ip::address_v4> collect_local_known_public_wan_ipv4s(const KnownWanSources& sources) {
  std::vector<ip::address_v4> out;
  for (const auto* source : {&sources.stun, &sources.port_mapping, &sources.host_fast_path}) {
    if (!*source) continue;
    const auto a = (*source)();
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  if (out.empty() && sources.cloud_observation) {
    if (const auto seen = sources.cloud_observation()) {
      boost::system::error_code ec;
      const auto a = ip::make_address_v4(trim_white_space(*seen), ec);
      if (!ec && portmap::is_routable_wan_ipv4(a)) out.push_back(a);
    }
  }
  return out;
}

std::vector<ip::address_v4> collect_local_known_public_wan_ipv4s(const CloudCaches& caches, const CloudClient* client) {
  const preflight::UdpPathCaches& paths = *caches.udp_paths;
  const udp_fast::HostMuxSlot& host_mux = *caches.host_mux;
  KnownWanSources sources{
      .stun = [&paths] { return paths.stun.public_ipv4(); },
      .port_mapping = [&paths] { return paths.port_map.external_ipv4(); },
      .host_fast_path = [&host_mux] { return host_mux.cached_wan_ipv4(); },
      .cloud_observation = {},
  };
  if (client != nullptr) sources.cloud_observation = [client] { return client->cached_whoami_nonblocking(); };
  return collect_local_known_public_wan_ipv4s(sources);
}

}  // namespace tavo::remote::cloud
