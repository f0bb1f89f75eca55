#pragma once
// The device's network interfaces: which IPv4 addresses it has, whether a tunnel (VPN,
// proxy in tunnel mode, overlay) is active, and which local address and interface a
// socket should leave by for a destination. Every call enumerates the interfaces afresh;
// nothing is kept between calls and nothing reports an error. A caller that needs several
// of these answers reads the interfaces once (read_local_interfaces) and asks that read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace tavo::remote::net {

namespace ip = boost::asio::ip;

/// One IPv4 address of one interface that is up and not loopback.
struct UnixIpv4IfaceEntry {
  std::string name;
  std::optional<std::uint32_t> if_index;
  ip::address_v4 addr;
  ip::address_v4 netmask;  // 255.255.255.0 when the system gives none
  bool point_to_point = false;
};

struct IfaceSnapshot {
  std::vector<UnixIpv4IfaceEntry> entries;  // in enumeration order
  bool tun_active = false;
};

/// A local IPv4 address to bind, and the interface to pin the socket to.
struct InterfaceBind {
  ip::address_v4 addr;
  std::optional<std::uint32_t> if_index;

  friend bool operator==(const InterfaceBind&, const InterfaceBind&) = default;
};

IfaceSnapshot collect_unix_ipv4_ifaces_and_tun_state();

bool is_virtual_unix_iface_name(std::string_view name);
bool is_cgnat_or_sdwan_ipv4(const ip::address_v4& a);
/// 10/8, 172.16/12, 192.168/16.
bool is_private_ipv4(const ip::address_v4& a);
bool is_usable_direct_ipv6(const ip::address_v6& a);

/// The device's LAN addresses, IPv4 and IPv6, best first, each once.
std::vector<ip::address> detect_local_lan_ips();

/// One read of the interfaces: the IPv4 table the bind choices look at and the LAN
/// addresses detect_local_lan_ips gives, both from the same enumeration.
struct LocalInterfaces {
  IfaceSnapshot ipv4;
  std::vector<ip::address> lan_ips;
};
LocalInterfaces read_local_interfaces();

// The bind choices, over a given snapshot (for tests) and over a fresh one.
std::optional<InterfaceBind> find_local_physical_lan_bind_v4(const IfaceSnapshot& snap,
                                                             const ip::address_v4& dest);
std::optional<InterfaceBind> find_local_virtual_nic_bind_v4(const IfaceSnapshot& snap,
                                                            const ip::address_v4& dest);
std::optional<InterfaceBind> find_primary_physical_egress_v4_if_tun_active(
    const IfaceSnapshot& snap);
std::optional<InterfaceBind> find_local_physical_lan_bind_v4(const ip::address_v4& dest);
std::optional<InterfaceBind> find_local_virtual_nic_bind_v4(const ip::address_v4& dest);
std::optional<InterfaceBind> find_primary_physical_egress_v4_if_tun_active();

/// The source address the routing table picks towards `dest`: a UDP socket is connected
/// (which sends nothing) and asked for its local address. Nothing when there is no route.
std::optional<ip::address> routed_source_address(const ip::address& dest, std::uint16_t port);

/// Pins the socket's outgoing traffic to the interface (no index: clears the pinning).
/// A refusal (for example for lack of privilege) is ignored.
void bind_ipv4_socket_to_interface(int native_socket, std::optional<std::uint32_t> if_index);

}  // namespace tavo::remote::net
