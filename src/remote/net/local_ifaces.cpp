#include "base/ipv4_prefix.hpp"
#include "remote/net/local_ifaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>


#include "base/utf8.hpp"

namespace tavo::remote::net {
namespace {

constexpr std::array<std::string_view, 30> kVirtualPrefixes = {
    "utun", "tun",     "tap",   "wg",     "tailscale", "zt",      "mihomo",  "clash",
    "meta", "sing",    "nekobox", "docker", "podman",  "veth",    "br-",     "virbr",
    "lxdbr", "lxcbr",  "incusbr", "cni",  "flannel",   "cali",    "cilium",  "vmnet",
    "vmenet", "vboxnet", "bridge", "awdl", "llw",      "anpi"};

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

bool is_physical_name(std::string_view name) { return starts_with_any(name, {"en", "eth", "wl"}); }

bool is_unusable_v4(const ip::address_v4& a) {
  return a.to_uint() == 0 || in_ipv4_prefix(a, 0x7F000000, 8) || in_ipv4_prefix(a, 0xA9FE0000, 16) ||
         in_ipv4_prefix(a, 0xE0000000, 4) || in_ipv4_prefix(a, 0xC6120000, 15);
}

bool same_subnet(const ip::address_v4& a, const ip::address_v4& b, std::uint32_t mask) {
  return ((a.to_uint() ^ b.to_uint()) & mask) == 0;
}

ip::address_v4 v4_of(const sockaddr* sa) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  return ip::address_v4(ntohl(in->sin_addr.s_addr));
}

std::optional<InterfaceBind> bind_of(const UnixIpv4IfaceEntry& e) {
  return InterfaceBind{e.addr, e.if_index};
}

/// The first entry with a physical name, else the first entry, of those `keep` accepts.
template <class Keep>
std::optional<InterfaceBind> prefer_physical(const IfaceSnapshot& snap, Keep keep) {
  const UnixIpv4IfaceEntry* first = nullptr;
  for (const auto& e : snap.entries) {
    if (!keep(e)) continue;
    if (is_physical_name(e.name)) return bind_of(e);
    if (first == nullptr) first = &e;
  }
  if (first != nullptr) return bind_of(*first);
  return std::nullopt;
}

/// The index of the interface `name`, from the link entries of the same enumeration; a
/// name no link entry carries (an address label, a link without a hardware address) is
/// looked up.
unsigned index_of(const ifaddrs* list, const char* name) {
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_name == nullptr) continue;
    if (std::strcmp(it->ifa_name, name) != 0) continue;
    const int index = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr)->sll_ifindex;
    if (index > 0) return static_cast<unsigned>(index);
  }
  return ::if_nametoindex(name);
}

/// The IPv4 entries and the tunnel state of one enumeration.
IfaceSnapshot ipv4_snapshot_of(const ifaddrs* list) {
  IfaceSnapshot snap;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (it->ifa_addr == nullptr) continue;
    const std::string name =
        it->ifa_name != nullptr ? to_valid_utf8(it->ifa_name) : std::string();
    const bool p2p = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    if (it->ifa_addr->sa_family != AF_INET) {
      if (p2p && starts_with_any(name, {"utun", "tun"})) snap.tun_active = true;
      continue;
    }
    UnixIpv4IfaceEntry e;
    e.name = name;
    const unsigned index = it->ifa_name != nullptr ? index_of(list, it->ifa_name) : 0;
    if (index != 0) e.if_index = index;
    e.addr = v4_of(it->ifa_addr);
    e.netmask = it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET
                    ? v4_of(it->ifa_netmask)
                    : ip::address_v4(0xFFFFFF00);
    e.point_to_point = p2p;
    if (in_ipv4_prefix(e.addr, 0xC6120000, 15) || (p2p && starts_with_any(name, {"utun", "tun", "ppp"}))) {
      snap.tun_active = true;
    }
    snap.entries.push_back(std::move(e));
  }
  return snap;
}

}  // namespace

IfaceSnapshot collect_unix_ipv4_ifaces_and_tun_state() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  IfaceSnapshot snap = ipv4_snapshot_of(list);
  ::freeifaddrs(list);
  return snap;
}

bool is_virtual_unix_iface_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view p) { return std::string_view(lower).starts_with(p); });
}

bool is_cgnat_or_sdwan_ipv4(const ip::address_v4& a) { return in_ipv4_prefix(a, 0x64400000, 10); }

bool is_private_ipv4(const ip::address_v4& a) {
  return in_ipv4_prefix(a, 0x0A000000, 8) || in_ipv4_prefix(a, 0xAC100000, 12) || in_ipv4_prefix(a, 0xC0A80000, 16);
}

bool is_usable_direct_ipv6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  auto prefix_is = [&](std::initializer_list<std::uint8_t> p, int bits) {
    int i = 0;
    for (std::uint8_t v : p) {
      const int take = std::min(8, bits - 8 * i);
      if (take <= 0) break;
      const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
      if ((b[i] & mask) != (v & mask)) return false;
      ++i;
    }
    return true;
  };
  if (a.is_unspecified() || a.is_loopback() || b[0] == 0xFF || prefix_is({0xFE, 0x80}, 10) ||
      a.is_v4_mapped() || prefix_is({0x20, 0x01, 0x00, 0x00}, 32) ||
      prefix_is({0x20, 0x01, 0x0D, 0xB8}, 32) || prefix_is({0x20, 0x02}, 16) ||
      prefix_is({0xFC, 0x00}, 16) || prefix_is({0xFD, 0xFE, 0xDC, 0xBA}, 32)) {
    return false;
  }
  return (b[0] & 0xE0) == 0x20 || b[0] == 0xFD;
}

namespace {

/// One datagram socket of one address family that asks the routing table for the source
/// address towards one destination after another: connected to each in turn (which sends
/// nothing) and dissolved again before the next, so no choice carries over.
class RouteProbe {
 public:
  explicit RouteProbe(int family) : family_(family), fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RouteProbe() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteProbe(const RouteProbe&) = delete;
  RouteProbe& operator=(const RouteProbe&) = delete;

  std::optional<ip::address> source_towards(const ip::address& dest, std::uint16_t port) {
    if (fd_ < 0 || dest.is_v6() != (family_ == AF_INET6)) return std::nullopt;
    if (std::exchange(used_, true)) {
      sockaddr none{};
      none.sa_family = AF_UNSPEC;
      (void)::connect(fd_, &none, sizeof none);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (dest.is_v6()) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      const auto bytes = dest.to_v6().to_bytes();
      std::memcpy(&s6->sin6_addr, bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      s4->sin_addr.s_addr = htonl(dest.to_v4().to_uint());
      len = sizeof(sockaddr_in);
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      return std::nullopt;
    }
    if (local.ss_family == AF_INET) return ip::address(v4_of(reinterpret_cast<sockaddr*>(&local)));
    if (local.ss_family == AF_INET6) {
      ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
      return ip::address(ip::address_v6(b));
    }
    return std::nullopt;
  }

 private:
  int family_;
  int fd_;
  bool used_ = false;
};

/// The sources the routing table picks towards private and public space. The public
/// destinations only pick a route; no datagram is sent to them.
void add_routed_sources(std::vector<ip::address>& out) {
  const auto add = [&](const ip::address& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  const std::array<std::pair<const char*, std::uint16_t>, 4> v4_routes = {{
      {"192.168.255.254", 1}, {"10.255.255.254", 1}, {"1.1.1.1", 80}, {"8.8.8.8", 80}}};
  const std::array<std::pair<const char*, std::uint16_t>, 2> v6_routes = {{
      {"2606:4700:4700::1111", 53}, {"2001:4860:4860::8888", 53}}};
  RouteProbe v4(AF_INET);
  for (const auto& [dest, dport] : v4_routes) {
    const auto src = v4.source_towards(ip::make_address(dest), dport);
    if (src && src->is_v4() && !is_unusable_v4(src->to_v4())) add(*src);
  }
  RouteProbe v6(AF_INET6);
  for (const auto& [dest, dport] : v6_routes) {
    const auto src = v6.source_towards(ip::make_address(dest), dport);
    if (src && src->is_v6() && is_usable_direct_ipv6(src->to_v6())) add(*src);
  }
}

/// The LAN addresses, best first, over one enumeration (none when it failed) and the IPv4
/// snapshot taken from it.
std::vector<ip::address> lan_ips_of(const IfaceSnapshot& snap, const ifaddrs* list) {
  struct Candidate {
    int rank;
    ip::address addr;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : snap.entries) {
    if (is_unusable_v4(e.addr)) continue;
    int rank = 0;
    if (e.point_to_point) {
      if (!starts_with_any(e.name, {"tailscale", "wg", "zt", "utun"}) ||
          !is_cgnat_or_sdwan_ipv4(e.addr))
        continue;
      rank = 2;
    } else if (is_private_ipv4(e.addr)) {
      rank = e.name.starts_with("bridge") ? 3 : is_physical_name(e.name) ? 0 : 1;
    } else {
      rank = is_physical_name(e.name) ? 2 : 4;
    }
    candidates.push_back({rank, e.addr});
  }
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
    if (s6->sin6_scope_id != 0) continue;
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &s6->sin6_addr, 16);
    const ip::address_v6 a(bytes);
    if (!is_usable_direct_ipv6(a)) continue;
    if ((it->ifa_flags & IFF_POINTOPOINT) != 0 && !(bytes[0] == 0xFD && bytes[1] == 0x7A &&
                                                    bytes[2] == 0x11 && bytes[3] == 0x5C))
      continue;
    const std::string_view name = it->ifa_name != nullptr ? it->ifa_name : "";
    candidates.push_back({is_physical_name(name) ? 2 : 3, a});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  std::vector<ip::address> out;
  for (const auto& c : candidates) {
    if (std::find(out.begin(), out.end(), c.addr) == out.end()) out.push_back(c.addr);
  }
  add_routed_sources(out);
  return out;
}

}  // namespace

std::vector<ip::address> detect_local_lan_ips() { return read_local_interfaces().lan_ips; }

LocalInterfaces read_local_interfaces() {
  LocalInterfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) list = nullptr;
  if (list != nullptr) out.ipv4 = ipv4_snapshot_of(list);
  out.lan_ips = lan_ips_of(out.ipv4, list);
  if (list != nullptr) ::freeifaddrs(list);
  return out;
}

std::optional<InterfaceBind> find_local_physical_lan_bind_v4(const IfaceSnapshot& snap,
                                                             const ip::address_v4& dest) {
  if (!is_private_ipv4(dest) || is_cgnat_or_sdwan_ipv4(dest)) return std::nullopt;
  return prefer_physical(snap, [&](const UnixIpv4IfaceEntry& e) {
    if (e.point_to_point || is_virtual_unix_iface_name(e.name) || is_unusable_v4(e.addr)) return false;
    const std::uint32_t mask = e.netmask.to_uint() == 0 ? 0xFFFFFF00 : e.netmask.to_uint();
    return same_subnet(e.addr, dest, mask);
  });
}

std::optional<InterfaceBind> find_local_virtual_nic_bind_v4(const IfaceSnapshot& snap,
                                                            const ip::address_v4& dest) {
  if (!is_private_ipv4(dest) && !is_cgnat_or_sdwan_ipv4(dest)) return std::nullopt;
  for (const auto& e : snap.entries) {
    if (!e.point_to_point && !is_virtual_unix_iface_name(e.name)) continue;
    if (is_unusable_v4(e.addr)) continue;
    const bool shared = is_cgnat_or_sdwan_ipv4(e.addr);
    std::uint32_t mask = e.netmask.to_uint();
    if (mask == 0xFFFFFFFF) mask = shared ? 0xFFC00000 : 0xFFFFFFFF;
    else if (mask == 0) mask = shared ? 0xFFC00000 : 0xFFFFFF00;
    if (same_subnet(e.addr, dest, mask)) return bind_of(e);
  }
  return std::nullopt;
}

std::optional<InterfaceBind> find_primary_physical_egress_v4_if_tun_active(
    const IfaceSnapshot& snap) {
  if (!snap.tun_active) return std::nullopt;
  return prefer_physical(snap, [](const UnixIpv4IfaceEntry& e) {
    return !e.point_to_point && !is_unusable_v4(e.addr) && !is_cgnat_or_sdwan_ipv4(e.addr) &&
           !is_virtual_unix_iface_name(e.name);
  });
}

std::optional<InterfaceBind> find_local_physical_lan_bind_v4(const ip::address_v4& dest) {
  // Destinations that can never match skip the enumeration.
  if (!is_private_ipv4(dest)) return std::nullopt;
  return find_local_physical_lan_bind_v4(collect_unix_ipv4_ifaces_and_tun_state(), dest);
}

std::optional<InterfaceBind> find_local_virtual_nic_bind_v4(const ip::address_v4& dest) {
  if (!is_private_ipv4(dest) && !is_cgnat_or_sdwan_ipv4(dest)) return std::nullopt;
  return find_local_virtual_nic_bind_v4(collect_unix_ipv4_ifaces_and_tun_state(), dest);
}

std::optional<InterfaceBind> find_primary_physical_egress_v4_if_tun_active() {
  return find_primary_physical_egress_v4_if_tun_active(collect_unix_ipv4_ifaces_and_tun_state());
}

std::optional<ip::address> routed_source_address(const ip::address& dest, std::uint16_t port) {
  RouteProbe probe(dest.is_v6() ? AF_INET6 : AF_INET);
  return probe.source_towards(dest, port);
}

void bind_ipv4_socket_to_interface(int native_socket, std::optional<std::uint32_t> if_index) {
  const int index = static_cast<int>(if_index.value_or(0));
  (void)::setsockopt(native_socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index);
}

}  // namespace tavo::remote::net
