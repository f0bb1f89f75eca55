#include "remote/net/local_ifaces.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::net {
namespace {

UnixIpv4IfaceEntry entry(std::string name, std::string addr, std::string mask, bool p2p = false,
                         std::optional<std::uint32_t> index = 3) {
  return {std::move(name), index, ip::make_address_v4(addr), ip::make_address_v4(mask), p2p};
}

std::string bind_text(const std::optional<InterfaceBind>& b) {
  return b ? b->addr.to_string() : "none";
}

ip::address_v4 v4(std::string_view s) { return ip::make_address_v4(std::string(s)); }

TEST(LocalIfaces, VirtualNames) {
  for (std::string_view n : {"Tailscale0", "docker0", "br-1a2b3c", "bridge100", "awdl0", "llw0", "anpi0",
                             "vmenet0", "utun4", "wg0"}) {
    EXPECT_TRUE(is_virtual_unix_iface_name(n)) << n;
  }
  for (std::string_view n : {"en0", "eth0", "wlan0", "enp3s0"}) EXPECT_FALSE(is_virtual_unix_iface_name(n)) << n;
}

TEST(LocalIfaces, UsableDirectIpv6) {
  for (std::string_view a : {"2a00:1450::1", "fd12:3456::1"}) {
    EXPECT_TRUE(is_usable_direct_ipv6(ip::make_address_v6(std::string(a)))) << a;
  }
  for (std::string_view a : {"::", "::1", "ff02::1", "fe80::1", "::ffff:1.2.3.4", "2001::1", "2001:db8::1",
                             "2002::1", "fc00::1", "fdfe:dcba:9876::1", "fec0::1"}) {
    EXPECT_FALSE(is_usable_direct_ipv6(ip::make_address_v6(std::string(a)))) << a;
  }
}

TEST(LocalIfaces, PhysicalLanBindPrefersPhysicalNames) {
  struct Case {
    std::vector<UnixIpv4IfaceEntry> entries;
    std::string dest, bind;
  };
  const Case kCases[] = {
      {{entry("ap1", "192.168.1.30", "255.255.255.0"), entry("en0", "192.168.1.20", "255.255.255.0")},
       "192.168.1.77", "192.168.1.20"},
      {{entry("ap1", "192.168.1.30", "255.255.255.0")}, "192.168.1.77", "192.168.1.30"},
      {{entry("anpi0", "192.168.1.40", "255.255.255.0")}, "192.168.1.77", "none"},
      {{entry("en0", "172.32.0.2", "255.255.0.0")}, "172.32.0.1", "none"},  // not private
      {{entry("en0", "10.1.2.3", "0.0.0.0")}, "10.1.2.99", "10.1.2.3"},    // zero mask counts as /24
      {{entry("en0", "10.1.2.3", "0.0.0.0")}, "10.1.3.99", "none"},
      {{entry("ppp0", "10.1.2.3", "255.255.255.0", true)}, "10.1.2.99", "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dest + " -> " + c.bind);
    EXPECT_EQ(bind_text(find_local_physical_lan_bind_v4(IfaceSnapshot{c.entries, false}, v4(c.dest))), c.bind);
  }
}

TEST(LocalIfaces, VirtualNicBindAndEgressWhileATunnelIsUp) {
  const IfaceSnapshot snap{{entry("en0", "192.168.1.20", "255.255.255.0"),
                            entry("utun4", "100.100.5.6", "255.255.255.255", true, 9)},
                           true};
  const auto vb = find_local_virtual_nic_bind_v4(snap, v4("100.101.1.1"));
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->addr.to_string(), "100.100.5.6");
  EXPECT_EQ(vb->if_index, 9u);
  EXPECT_EQ(bind_text(find_local_virtual_nic_bind_v4(snap, v4("127.0.0.1"))), "none");
  EXPECT_EQ(bind_text(find_primary_physical_egress_v4_if_tun_active(snap)), "192.168.1.20");
  EXPECT_EQ(bind_text(find_primary_physical_egress_v4_if_tun_active(IfaceSnapshot{snap.entries, false})), "none");
}

}  // namespace
}  // namespace tavo::remote::net
