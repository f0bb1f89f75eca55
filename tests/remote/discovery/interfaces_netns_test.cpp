// Interface enumeration and ranking against real interfaces made in a namespace. Names
// decide the classes: veth devices (whose peers stay without addresses) named en0/eth1
// count as physical, a bridge named bridge100 as a bridge, TUN devices named
// utun4/ppp0/wg0 as point-to-point links.

#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdint>
#include <optional>
#include <tuple>

#include <boost/asio/io_context.hpp>

#include "remote/discovery/lan_sockets.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/discovery/nic_fingerprint.hpp"
#include "support/netns.hpp"

namespace tavo::remote::discovery {

namespace ip = boost::asio::ip;
namespace {

using namespace net;
using test::NetNs;

std::vector<std::string> texts(const std::vector<ip::address>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

// Runs `ip` commands in order; stops at the first failure.
std::string build(const NetNs& ns, std::vector<std::vector<std::string>> steps) {
  for (auto& s : steps) {
    if (auto e = ns.ip(std::move(s)); !e.empty()) return e;
  }
  return {};
}

// An interface `name` of `kind` ("veth", "bridge" or "tun") holding `addrs`, up.
std::vector<std::vector<std::string>> iface(const std::string& name, std::vector<std::string> addrs,
                                            const std::string& kind = "veth") {
  std::vector<std::vector<std::string>> out;
  if (kind == "tun") {
    out.push_back({"tuntap", "add", name, "mode", "tun"});
  } else if (kind == "veth") {
    out.push_back({"link", "add", name, "type", "veth", "peer", "name", "p" + name});
  } else {
    out.push_back({"link", "add", name, "type", kind});
  }
  for (auto& a : addrs) {
    std::vector<std::string> add{"addr", "add"};
    if (a.find(':') != std::string::npos) {
      add.insert(add.end(), {a, "dev", name, "nodad"});
    } else {
      add.insert(add.end(), {a, "dev", name});
    }
    out.push_back(add);
  }
  out.push_back({"link", "set", name, "up"});
  return out;
}

// One read of the interfaces gives what the separate reads give.
void expect_one_read_agrees(const LocalInterfaces& one, const std::vector<std::string>& lan_ips,
                            const IfaceSnapshot& snap) {
  EXPECT_EQ(texts(one.lan_ips), lan_ips);
  EXPECT_EQ(one.ipv4.tun_active, snap.tun_active);
  ASSERT_EQ(one.ipv4.entries.size(), snap.entries.size());
  for (std::size_t i = 0; i < snap.entries.size(); ++i) {
    const auto& a = one.ipv4.entries[i];
    const auto& b = snap.entries[i];
    EXPECT_EQ(std::tie(a.name, a.if_index, a.addr, a.netmask, a.point_to_point),
              std::tie(b.name, b.if_index, b.addr, b.netmask, b.point_to_point))
        << b.name;
  }
}

std::vector<std::vector<std::string>> concat(std::initializer_list<std::vector<std::vector<std::string>>> parts) {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(InterfacesNetns, RanksPhysicalOverlayAndBridgeAddresses) {
  TAVO_NETNS_OR_SKIP(ns, "ifrank");
  ASSERT_EQ(build(*ns, concat({iface("en0", {"192.168.1.20/24", "fd12:3456::1/64", "fe80::1/64",
                                             "fdfe:dcba:9876::1/64", "2001:db8::1/64"}),
                               iface("bridge100", {"192.168.64.1/24"}, "bridge"),
                               iface("utun4", {"100.100.5.6/32", "fd7a:115c:a1e0::1/128"}, "tun"),
                               iface("utun3", {"fd12:3456::9/128"}, "tun")})),
            "");
  std::vector<std::string> got;
  IfaceSnapshot snap;
  LocalInterfaces one;
  ns->run_in([&] {
    got = texts(detect_local_lan_ips());
    snap = collect_unix_ipv4_ifaces_and_tun_state();
    one = read_local_interfaces();
  });
  expect_one_read_agrees(one, got, snap);
  // No route leads anywhere in this namespace, so no route source is appended.
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20", "100.100.5.6", "fd12:3456::1", "192.168.64.1",
                                           "fd7a:115c:a1e0::1"}));
  EXPECT_TRUE(snap.tun_active);  // a point-to-point utun with an IPv6 address
  ASSERT_EQ(snap.entries.size(), 3u);
  EXPECT_EQ(snap.entries[2].name, "utun4");
  EXPECT_TRUE(snap.entries[2].point_to_point);
  EXPECT_EQ(snap.entries[2].netmask.to_string(), "255.255.255.255");
  // Each entry's index is its link's, whether it came with the enumeration (the veth, the
  // bridge) or had to be looked up (the TUN device, which has no hardware address).
  for (const auto& e : snap.entries) {
    unsigned looked_up = 0;
    ns->run_in([&] { looked_up = if_nametoindex(e.name.c_str()); });
    ASSERT_NE(looked_up, 0u) << e.name;
    EXPECT_EQ(e.if_index, std::optional<std::uint32_t>(looked_up)) << e.name;
  }
}

TEST(InterfacesNetns, EachRouteProbeFindsItsOwnSource) {
  // The 10/8 address sits on a point-to-point link the ranking leaves out, so only the
  // route towards 10.255.255.254 can list it; the probe towards 192.168.255.254 before it
  // must not lend it its source.
  TAVO_NETNS_OR_SKIP(ns, "ifroute");
  ASSERT_EQ(build(*ns, concat({iface("en0", {"192.168.0.20/16"}), iface("utun9", {"10.1.1.1/8"}, "tun")})), "");
  LocalInterfaces one;
  ns->run_in([&] { one = read_local_interfaces(); });
  EXPECT_EQ(texts(one.lan_ips), (std::vector<std::string>{"192.168.0.20", "10.1.1.1"}));
}

TEST(InterfacesNetns, TunnelsAndReservedRangesAreNeverListed) {
  TAVO_NETNS_OR_SKIP(ns, "iftun");
  ASSERT_EQ(build(*ns, concat({iface("ppp0", {"10.64.0.5/32"}, "tun"), iface("wg0", {"10.8.0.2/24"}, "tun"),
                               iface("eth1", {"10.1.1.1/24", "240.0.0.1/24"}), iface("x0", {"10.1.1.1/24"}),
                               iface("en5", {"198.18.0.5/15"})})),
            "");
  std::vector<std::string> got;
  IfaceSnapshot snap;
  LocalInterfaces one;
  ns->run_in([&] {
    got = texts(detect_local_lan_ips());
    snap = collect_unix_ipv4_ifaces_and_tun_state();
    one = read_local_interfaces();
  });
  expect_one_read_agrees(one, got, snap);
  // 10.1.1.1 on eth1 (rank 0) and x0 (rank 1) is listed once, at its better place.
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.1.1", "240.0.0.1"}));
  EXPECT_TRUE(snap.tun_active);
}

TEST(InterfacesNetns, ProbeAndListenerSocketsOnRealInterfaces) {
  TAVO_NETNS_OR_SKIP(ns, "ifsock");
  ASSERT_EQ(build(*ns, concat({iface("ap1", {"192.168.1.30/24"}), iface("en0", {"192.168.1.20/24"}),
                               iface("anpi0", {"192.168.2.40/24"})})),
            "");
  ns->run_in([&] {
    boost::asio::io_context io;
    const auto choice = find_local_physical_lan_bind_v4(ip::make_address_v4("192.168.1.77"));
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->addr.to_string(), "192.168.1.20");  // the physical name wins over ap1
    EXPECT_FALSE(find_local_physical_lan_bind_v4(ip::make_address_v4("192.168.2.77")));  // anpi0 is virtual

    auto probe = bind_physical_lan_probe_udp(io.get_executor(), ip::make_address_v4("192.168.1.77"));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->local_endpoint().address().to_string(), "192.168.1.20");
    EXPECT_NE(probe->local_endpoint().port(), 0);
    // Without a destination it serves the first LAN address of the device.
    auto any = bind_physical_lan_probe_udp(io.get_executor(), std::nullopt);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->local_endpoint().address().to_string(), "192.168.1.20");
    EXPECT_FALSE(bind_physical_lan_probe_udp(io.get_executor(), ip::make_address_v4("192.168.2.77")));
    // The same choices over one read of the interfaces.
    const LocalInterfaces one = read_local_interfaces();
    for (const auto& dest : {std::optional(ip::make_address_v4("192.168.1.77")), std::optional<ip::address_v4>()}) {
      auto s = bind_physical_lan_probe_udp(io.get_executor(), dest, one);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->local_endpoint().address().to_string(), "192.168.1.20");
    }
    EXPECT_FALSE(bind_physical_lan_probe_udp(io.get_executor(), ip::make_address_v4("192.168.2.77"), one));

    // Two listeners share one port; 65535 has no next port and is tried twice.
    auto l1 = bind_reusable_lan_udp_listener(io.get_executor(), 65535);
    auto l2 = bind_reusable_lan_udp_listener(io.get_executor(), 65535);
    ASSERT_TRUE(l1 && l2);
    EXPECT_EQ(l1->local_endpoint().port(), 65535);
    EXPECT_EQ(l2->local_endpoint().port(), 65535);
  });
}

TEST(NicFingerprint, HashesTheSortedDistinctAddresses) {
  auto fnv = [](std::string_view bytes) {
    std::uint64_t h = kFnv1aOffsetBasis;
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    return h;
  };
  const std::vector<std::string> same_one{"udp://10.0.0.2:5000", "  10.0.0.2  "};
  EXPECT_EQ(compute_local_nic_fingerprint(same_one), fnv("10.0.0.2|"));
  EXPECT_EQ(compute_local_nic_fingerprint({}), kFnv1aOffsetBasis);
  const std::vector<std::string> names_only{"host.example:5000", "udp://", ""};
  EXPECT_EQ(compute_local_nic_fingerprint(names_only), kFnv1aOffsetBasis);
  const std::vector<std::string> a{"192.168.1.20:17582", "[fd12:3456::1]:0", "203.0.113.7"};
  const std::vector<std::string> b{"203.0.113.7:1", "fd12:3456:0::1", "udp://192.168.1.20:9"};
  EXPECT_EQ(compute_local_nic_fingerprint(a), compute_local_nic_fingerprint(b));
  EXPECT_EQ(compute_local_nic_fingerprint(a), fnv("192.168.1.20|203.0.113.7|fd12:3456::1|"));
  const std::vector<std::string> c{"192.168.1.21:17582", "[fd12:3456::1]:0", "203.0.113.7"};
  EXPECT_NE(compute_local_nic_fingerprint(a), compute_local_nic_fingerprint(c));
}

}  // namespace
}  // namespace tavo::remote::discovery
