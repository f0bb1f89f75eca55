#include "base/ipv4_prefix.hpp"
#include "remote/cloud/peer_locality.hpp"

#include <algorithm>
#include <set>

#include "base/utf8.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/connect_race.hpp"

namespace tavo::remote::cloud {

namespace {

namespace ip = boost::asio::ip;

using Slash24 = std::array<std::uint8_t, 3>;
using Prefix48 = std::array<std::uint8_t, 6>;
using Prefix64 = std::array<std::uint8_t, 8>;

constexpr std::string_view kUdpScheme = "udp://";

bool is_cgnat(const ip::address_v4& a) { return in_ipv4_prefix(a, ipv4_number(100, 64, 0, 0), 10); }

Slash24 slash24_of(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return {b[0], b[1], b[2]};
}

template <std::size_t N>
std::array<std::uint8_t, N> head_of(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

bool is_overlay_v6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xFD && b[1] == 0x7A && b[2] == 0x11 && b[3] == 0x5C;
}

/// Not a special-purpose address: what one of the two devices may be seen as from outside.
bool looks_global_v4(const ip::address_v4& a) {
  if (a.is_unspecified() || a == ip::address_v4::broadcast()) return false;
  if (a.to_uint() >= ipv4_number(224, 0, 0, 0)) return false;  // multicast and the reserved space above it
  if (in_ipv4_prefix(a, ipv4_number(169, 254, 0, 0), 16) || in_ipv4_prefix(a, ipv4_number(198, 18, 0, 0), 15) ||
      is_cgnat(a))
    return false;
  return !a.is_loopback() && !net::is_private_ipv4(a);
}

/// A socket address exactly ("a.b.c.d:p" / "[v6]:p"): a text that begins "udp://" gives none.
std::optional<ip::tcp::endpoint> socket_addr(std::string_view text) { return net::parse_socket_addr(text); }

/// The text without a leading "udp://", and whether it had one.
std::pair<std::string_view, bool> strip_udp(std::string_view text) {
  if (text.starts_with(kUdpScheme)) return {text.substr(kUdpScheme.size()), true};
  return {text, false};
}

void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::vector<Slash24> local_slash24s_of(std::span<const std::string> local_lan_ips) {
  std::vector<Slash24> out;
  for (const auto& text : local_lan_ips) {
    const auto addr = socket_addr(text);
    if (!addr || !addr->address().is_v4()) continue;
    const Slash24 s = slash24_of(addr->address().to_v4());
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

bool contains(std::span<const Slash24> set, const ip::address_v4& a) {
  return std::find(set.begin(), set.end(), slash24_of(a)) != set.end();
}

/// What this device's own addresses say, for one classification.
struct LocalFacts {
  std::set<Slash24> private_slash24s;
  bool cgnat = false;
  std::set<Prefix48> ula48s;
  bool overlay_v6 = false;
  std::set<Prefix64> slash64s;
  std::vector<ip::address_v4> publics;

  LocalFacts(std::span<const std::string> local_lan_ips, std::span<const ip::address_v4> known_publics)
      : publics(known_publics.begin(), known_publics.end()) {
    for (const auto& text : local_lan_ips) {
      const auto a = parse_endpoint_ip(text);
      if (!a) continue;
      if (a->is_v6()) {
        const ip::address_v6 v6 = a->to_v6();
        if (!net::is_usable_direct_ipv6(v6)) continue;
        if (v6.to_bytes()[0] == 0xFD) {
          ula48s.insert(head_of<6>(v6));
          overlay_v6 = overlay_v6 || is_overlay_v6(v6);
        } else {
          slash64s.insert(head_of<8>(v6));
        }
        continue;
      }
      const ip::address_v4 v = a->to_v4();
      if (v.is_loopback()) continue;
      if (is_cgnat(v)) cgnat = true;
      if (net::is_private_ipv4(v)) private_slash24s.insert(slash24_of(v));
      if (looks_global_v4(v) && std::find(publics.begin(), publics.end(), v) == publics.end()) publics.push_back(v);
    }
  }
};

/// What the node's addresses say (a loopback address is answered before it gets here).
struct PeerFacts {
  bool cgnat = false;
  bool private_lan = false;
  bool same_subnet = false;
  bool ula_overlay = false;
  bool shared_slash64 = false;
  std::vector<ip::address_v4> publics;

  void add(const ip::address& a, const LocalFacts& local) {
    if (a.is_v6()) {
      const ip::address_v6 v6 = a.to_v6();
      if (!net::is_usable_direct_ipv6(v6)) return;
      if (v6.to_bytes()[0] == 0xFD) {
        if ((is_overlay_v6(v6) && local.overlay_v6) || local.ula48s.contains(head_of<6>(v6))) ula_overlay = true;
      } else if (local.slash64s.contains(head_of<8>(v6))) {
        shared_slash64 = true;
      }
      return;
    }
    const ip::address_v4 v = a.to_v4();
    if (is_cgnat(v)) {
      cgnat = true;
    } else if (net::is_private_ipv4(v)) {
      private_lan = true;
      if (local.private_slash24s.contains(slash24_of(v))) same_subnet = true;
    } else if (looks_global_v4(v) && std::find(publics.begin(), publics.end(), v) == publics.end()) {
      publics.push_back(v);
    }
  }
};

/// Whether the node's address may be probed under the profile.
bool retained(std::string_view text, const CandidateInputs& in) {
  const auto& profile = *in.profile;
  if (text.empty() || text.ends_with(":0")) return false;
  if (const auto [rest, udp] = strip_udp(text); udp) {
    return profile.enable_udp_hole_punch && in.udp_open && socket_addr(rest).has_value();
  }
  const auto addr = socket_addr(text);
  if (!addr) return true;  // a host name: the dial resolves it
  const ip::address a = addr->address();
  if (a.is_v6()) return profile.enable_ipv6_direct;
  return !net::is_cgnat_or_sdwan_ipv4(a.to_v4()) || profile.enable_cgnat_direct;
}

std::optional<net::InterfaceBind> bind_for(
    const std::function<std::optional<net::InterfaceBind>(const ip::address_v4&)>& find, const ip::address_v4& a) {
  return find ? find(a) : std::nullopt;
}

std::string socket_text(const ip::address& a, std::uint16_t port) {
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string_view locality_name(PeerLanLocality locality) {
  switch (locality) {
    case PeerLanLocality::SameLan: return "SameLan";
    case PeerLanLocality::OverlayMesh: return "OverlayMesh";
    case PeerLanLocality::DifferentWan: return "DifferentWan";
    case PeerLanLocality::RemoteWan: return "RemoteWan";
  }
  return "RemoteWan";
}

std::optional<ip::address> parse_endpoint_ip(std::string_view text) {
  const std::string_view rest = strip_udp(trim_white_space(text)).first;
  if (const auto addr = socket_addr(rest)) return addr->address();
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(rest), ec);
  if (ec) return std::nullopt;
  return a;
}

PeerLanLocality classify_peer_lan_locality(std::span<const std::string> local_lan_ips,
                                           std::span<const ip::address_v4> local_public_ipv4s,
                                           std::span<const std::string> peer_lan_addrs,
                                           std::span<const std::string> peer_wan_addrs) {
  const LocalFacts local(local_lan_ips, local_public_ipv4s);
  PeerFacts peer;
  for (const auto list : {peer_lan_addrs, peer_wan_addrs}) {
    for (const auto& text : list) {
      const auto a = parse_endpoint_ip(text);
      if (!a) continue;
      // The node is this machine.
      if (a->is_v4() ? a->to_v4().is_loopback() : a->to_v6().is_loopback()) return PeerLanLocality::SameLan;
      peer.add(*a, local);
    }
  }
  if (peer.shared_slash64) return PeerLanLocality::SameLan;
  const bool overlay = (local.cgnat && peer.cgnat) || peer.ula_overlay;
  const auto overlay_or = [&](PeerLanLocality otherwise) { return overlay ? PeerLanLocality::OverlayMesh : otherwise; };
  if (!local.publics.empty() && !peer.publics.empty()) {
    const bool public_slash24_agrees = std::any_of(local.publics.begin(), local.publics.end(), [&](const auto& l) {
      return std::any_of(peer.publics.begin(), peer.publics.end(),
                         [&](const auto& p) { return slash24_of(l) == slash24_of(p); });
    });
    if (!public_slash24_agrees) return overlay_or(PeerLanLocality::DifferentWan);
    return peer.private_lan ? PeerLanLocality::SameLan : overlay_or(PeerLanLocality::RemoteWan);
  }
  if (peer.same_subnet) return PeerLanLocality::SameLan;
  return overlay_or(PeerLanLocality::RemoteWan);
}

LocalBinds LocalBinds::system() {
  return LocalBinds{
      .physical_lan = [](const ip::address_v4& a) { return net::find_local_physical_lan_bind_v4(a); },
      .virtual_nic = [](const ip::address_v4& a) { return net::find_local_virtual_nic_bind_v4(a); },
  };
}

LocalBinds LocalBinds::over(std::shared_ptr<const net::IfaceSnapshot> interfaces) {
  return LocalBinds{
      .physical_lan = [interfaces](const ip::address_v4& a) { return net::find_local_physical_lan_bind_v4(*interfaces, a); },
      .virtual_nic = [interfaces](const ip::address_v4& a) { return net::find_local_virtual_nic_bind_v4(*interfaces, a); },
  };
}

bool has_ipv6_direct_ability(const proto::records::DynamicNetworkProfile& profile,
                             std::span<const std::string> local_lan_ips) {
  return profile.enable_ipv6_direct &&
         std::any_of(local_lan_ips.begin(), local_lan_ips.end(), [](const auto& t) { return t.starts_with("["); });
}

int direct_candidate_rank(std::string_view text, PeerLanLocality locality, std::span<const Slash24> local_slash24s,
                          bool ipv6_direct_ability) {
  const auto [rest, udp] = strip_udp(text);
  const auto addr = socket_addr(rest);
  if (!addr) return 5;
  const ip::address a = addr->address();
  if (a.is_v6()) return ipv6_direct_ability && net::is_usable_direct_ipv6(a.to_v6()) ? 1 : 4;
  const ip::address_v4 v = a.to_v4();
  if (v.is_loopback()) return 0;
  const bool private_lan = net::is_private_lan_ipv4(v);
  if (locality == PeerLanLocality::SameLan && private_lan && contains(local_slash24s, v)) return 0;
  if (net::is_cgnat_or_sdwan_ipv4(v)) return 1;
  if (private_lan) return 4;
  return udp ? 2 : 3;
}

DirectCandidates build_direct_candidates(const CandidateInputs& in) {
  DirectCandidates out;
  if (in.node == nullptr || in.profile == nullptr) return out;
  const auto& node = *in.node;
  for (const auto list : {std::span<const std::string>(node.lan_addrs), std::span<const std::string>(node.wan_addrs)}) {
    for (const auto& text : list) {
      if (retained(text, in)) push_unique(out.ordered, text);
    }
  }

  const auto slash24s = local_slash24s_of(in.local_lan_ips);
  const bool ipv6_ability = has_ipv6_direct_ability(*in.profile, in.local_lan_ips);
  std::vector<std::pair<int, std::string>> ranked;
  for (auto& text : out.ordered) {
    ranked.emplace_back(direct_candidate_rank(text, in.locality, slash24s, ipv6_ability), std::move(text));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.ordered.clear();
  for (auto& entry : ranked) out.ordered.push_back(std::move(entry.second));

  // A private address of a far node is someone else's LAN unless a tunnel of ours reaches it.
  const bool far = (in.locality == PeerLanLocality::OverlayMesh || in.locality == PeerLanLocality::DifferentWan) &&
                   !in.known_public_ipv4s.empty();
  const std::uint16_t trp_port = node.trp_port == 0 ? proto::cloud::kDefaultTrpPort : node.trp_port;
  for (const auto& text : out.ordered) {
    const auto addr = socket_addr(text);
    const bool v4 = addr && addr->address().is_v4();
    if (v4 && addr->address().to_v4().is_loopback()) {
      push_unique(out.lan, text);
      out.my_lan = true;
      continue;
    }
    if (!v4 || !net::is_private_lan_ipv4(addr->address().to_v4())) {
      push_unique(out.wan, text);
      continue;
    }
    const ip::address_v4 v = addr->address().to_v4();
    if (bind_for(in.binds.physical_lan, v) || contains(slash24s, v)) out.my_lan = true;
    const bool via_tunnel = bind_for(in.binds.virtual_nic, v).has_value();
    const bool dropped = !via_tunnel && (far || (in.locality == PeerLanLocality::RemoteWan && !node.wan_addrs.empty()));
    if (dropped) continue;
    push_unique(out.lan, text);
    if (addr->port() != trp_port) push_unique(out.lan, socket_text(addr->address(), trp_port));
  }
  return out;
}

}  // namespace tavo::remote::cloud
