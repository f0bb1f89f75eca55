// The locality of a mesh node and its direct candidates, as pure decisions over address
// texts: every case names this device's facts and the node's addresses, and the interface
// table is stood in by the binds given.
#include "remote/cloud/peer_locality.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>

namespace tavo::remote::cloud {
namespace peer_locality_test {

namespace ip = boost::asio::ip;
using Strings = std::vector<std::string>;
using L = PeerLanLocality;

TEST(PeerLocality, EndpointTextsGiveTheirAddress) {
  struct Case {
    std::string_view text;
    std::string_view ip;  // "" = none
  };
  const Case cases[] = {
      {"192.168.1.2:80", "192.168.1.2"},
      {"  \t192.168.1.2:80 \n", "192.168.1.2"},
      {"udp://10.0.0.1:40000", "10.0.0.1"},
      {" udp://10.0.0.1:40000", "10.0.0.1"},
      {"[2001:db8::1]:17582", "2001:db8::1"},
      {"udp://[2400:cb00::9]:1", "2400:cb00::9"},
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8::1", "2001:db8::1"},
      {"::1", "::1"},
      {"", ""},
      {"udp://", ""},
      {"udp:/", ""},
      {"UDP://10.0.0.1:4", ""},
      {"udp://udp://10.0.0.1:4", ""},
      {"desk.example:17582", ""},
      {"10.0.0.1:70000", ""},
      {"10.0.0.1:", ""},
      {"[::1]", ""},
      {"[10.0.0.1]:5", ""},
      {"2001:db8::1:80:90:100:110:120", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = parse_endpoint_ip(c.text);
    EXPECT_EQ(ip ? ip->to_string() : "", c.ip);
  }
}

TEST(PeerLocality, NamesAreTheVariants) {
  EXPECT_EQ(locality_name(L::SameLan), "SameLan");
  EXPECT_EQ(locality_name(L::OverlayMesh), "OverlayMesh");
  EXPECT_EQ(locality_name(L::DifferentWan), "DifferentWan");
  EXPECT_EQ(locality_name(L::RemoteWan), "RemoteWan");
}

std::vector<ip::address_v4> v4s(std::initializer_list<const char*> texts) {
  std::vector<ip::address_v4> out;
  for (const char* t : texts) out.push_back(ip::make_address_v4(t));
  return out;
}

TEST(PeerLocality, ClassificationFollowsBothDevicesAddresses) {
  struct Case {
    std::string_view what;
    Strings local_lan;
    std::vector<ip::address_v4> local_public;
    Strings peer_lan;
    Strings peer_wan;
    L want;
  };
  const Strings home{"192.168.1.20:0"};
  const auto known = v4s({"203.0.113.7"});
  const Case cases[] = {
      {"a loopback address wins over everything listed before it", home, known,
       {"198.51.100.5:17582", "127.0.0.1:17582"}, {}, L::SameLan},
      {"any 127/8 address", {}, {}, {}, {"127.3.4.5:1"}, L::SameLan},
      {"the IPv6 loopback", home, known, {}, {"203.0.200.1:1", "[::1]:17582"}, L::SameLan},
      {"public /24 agrees and the peer has a private address", home, known,
       {"192.168.1.30:17582"}, {"203.0.113.99:17582"}, L::SameLan},
      {"public /24 differs although the private /24 agrees", home, known,
       {"192.168.1.30:17582"}, {"198.51.100.5:17582"}, L::DifferentWan},
      {"no public address known: the private /24 decides", home, {}, {"192.168.1.30:17582"}, {}, L::SameLan},
      {"no public address known, another private /24", home, {}, {"192.168.2.30:17582"}, {}, L::RemoteWan},
      {"the node's public address alone", home, known, {}, {"203.0.113.50:1"}, L::RemoteWan},
      {"a global-looking local address counts as public", {"203.0.113.7:0"}, {},
       {"10.0.0.5:1"}, {"203.0.113.8:1"}, L::SameLan},
      {"both devices in 100.64/10", {"100.64.1.2:0"}, {}, {"100.100.3.4:17582"}, {}, L::OverlayMesh},
      {"only the node in 100.64/10", home, {}, {"100.100.3.4:17582"}, {}, L::RemoteWan},
      {"overlay with public addresses that differ", {"100.64.1.2:0"}, known,
       {"100.100.3.4:1"}, {"198.51.100.5:1"}, L::OverlayMesh},
      {"overlay with public /24 agreeing and no private address", {"100.64.1.2:0"}, known,
       {"100.100.3.4:1"}, {"203.0.113.50:1"}, L::OverlayMesh},
      {"both in the overlay IPv6 range", {"[fd7a:115c:a1e0::1]:0"}, {},
       {"[fd7a:115c:ffff::2]:17582"}, {}, L::OverlayMesh},
      {"the node alone in the overlay IPv6 range", {"[fd12:3456:789a::1]:0"}, {},
       {"[fd7a:115c:a1e0::2]:17582"}, {}, L::RemoteWan},
      {"a shared unique-local /48", {"[fd12:3456:789a:1::5]:0"}, {}, {"[fd12:3456:789a:2::9]:1"}, {},
       L::OverlayMesh},
      {"another unique-local /48", {"[fd12:3456:789a:1::5]:0"}, {}, {"[fd12:3456:789b:1::9]:1"}, {}, L::RemoteWan},
      {"a shared global /64, even with differing public addresses", {"[2400:cb00:1:2::5]:0"}, known,
       {"[2400:cb00:1:2::9]:1"}, {"198.51.100.5:1"}, L::SameLan},
      {"another global /64", {"[2400:cb00:1:2::5]:0"}, {}, {"[2400:cb00:1:3::9]:1"}, {}, L::RemoteWan},
      {"a local address that is not usable adds nothing", {"[2001:db8:1:2::5]:0"}, {},
       {"[2001:db8:1:2::9]:1"}, {}, L::RemoteWan},
      {"special ranges are neither public nor private", home, known,
       {"198.18.0.5:1", "169.254.1.1:1", "224.0.0.1:1", "255.255.255.255:1", "0.0.0.0:1"}, {}, L::RemoteWan},
      {"special ranges leave the private /24 to decide", home, known,
       {"198.18.0.5:1", "192.168.1.30:1"}, {"240.0.0.1:1"}, L::SameLan},
      {"texts that give no address are skipped", home, {}, {"desk.example:17582", "", "udp://"}, {}, L::RemoteWan},
      {"reliable-UDP and bare addresses count", home, {}, {}, {"udp://192.168.1.30:40000"}, L::SameLan},
      {"a bare address", home, {}, {"192.168.1.31"}, {}, L::SameLan},
      {"nothing known at all", {}, {}, {}, {}, L::RemoteWan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(locality_name(classify_peer_lan_locality(c.local_lan, c.local_public, c.peer_lan, c.peer_wan)),
              locality_name(c.want));
  }
}

TEST(PeerLocality, RankOrdersCandidateKinds) {
  struct Case {
    std::string_view text;
    L locality;
    bool ipv6_ability;
    int rank;
  };
  const Case cases[] = {
      {"127.0.0.1:17582", L::RemoteWan, false, 0},
      {"udp://127.0.0.1:40000", L::DifferentWan, false, 0},
      {"192.168.1.30:17582", L::SameLan, false, 0},
      {"udp://192.168.1.30:40000", L::SameLan, false, 0},
      {"192.168.1.30:17582", L::OverlayMesh, false, 4},
      {"192.168.2.30:17582", L::SameLan, false, 4},
      {"169.254.1.9:17582", L::RemoteWan, false, 4},
      {"udp://10.0.0.9:40000", L::RemoteWan, false, 4},
      {"[2400:cb00::7]:17582", L::RemoteWan, true, 1},
      {"[fd7a:115c::7]:17582", L::RemoteWan, true, 1},
      {"[2400:cb00::7]:17582", L::RemoteWan, false, 4},
      {"[2001:db8::7]:17582", L::RemoteWan, true, 4},
      {"[fe80::7]:17582", L::SameLan, true, 4},
      {"100.101.102.103:17582", L::RemoteWan, false, 1},
      {"udp://100.101.102.103:40000", L::RemoteWan, false, 1},
      {"udp://198.51.100.5:6001", L::RemoteWan, false, 2},
      {"198.51.100.5:17582", L::RemoteWan, false, 3},
      {"198.51.100.5:17582", L::SameLan, false, 3},
      {"desk.example:17582", L::SameLan, false, 5},
      {"udp://desk.example:1", L::SameLan, false, 5},
      {"10.0.0.9", L::SameLan, false, 5},
      {"", L::SameLan, false, 5},
  };
  const std::array<std::array<std::uint8_t, 3>, 2> slash24s{{{192, 168, 1}, {10, 0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(direct_candidate_rank(c.text, c.locality, slash24s, c.ipv6_ability), c.rank);
  }
}

TEST(PeerLocality, Ipv6AbilityNeedsTheProfileAndALocalIpv6Address) {
  proto::records::DynamicNetworkProfile on;
  proto::records::DynamicNetworkProfile off;
  off.enable_ipv6_direct = false;
  const Strings with_v6{"192.168.1.20:0", "[2400:cb00::5]:0"};
  const Strings v4_only{"192.168.1.20:0"};
  EXPECT_TRUE(has_ipv6_direct_ability(on, with_v6));
  EXPECT_FALSE(has_ipv6_direct_ability(on, v4_only));
  EXPECT_FALSE(has_ipv6_direct_ability(off, with_v6));
}

/// Binds that cover exactly the addresses listed.
std::function<std::optional<net::InterfaceBind>(const ip::address_v4&)> covering(std::set<std::string> dests,
                                                                                 std::uint32_t if_index) {
  return [dests = std::move(dests), if_index](const ip::address_v4& a) -> std::optional<net::InterfaceBind> {
    if (!dests.contains(a.to_string())) return std::nullopt;
    return net::InterfaceBind{ip::make_address_v4("10.99.0.1"), if_index};
  };
}

struct BuildCase {
  std::string_view what;
  Strings lan_addrs;
  Strings wan_addrs;
  L locality = L::SameLan;
  bool udp_open = true;
  std::uint16_t trp_port = 0;
  std::vector<ip::address_v4> known_public;
  std::set<std::string> physical;
  std::set<std::string> tunnel;
  Strings ordered;
  Strings lan;
  Strings wan;
  bool my_lan = false;
  std::function<void(proto::records::DynamicNetworkProfile&)> tweak;
};

TEST(PeerLocality, CandidatesAreFilteredOrderedAndSplit) {
  const auto known = v4s({"203.0.113.7"});
  const BuildCase cases[] = {
      {.what = "a reliable-UDP address is dropped while UDP is not open",
       .wan_addrs = {"udp://198.51.100.5:6001", "198.51.100.5:17582"},
       .locality = L::RemoteWan,
       .udp_open = false,
       .ordered = {"198.51.100.5:17582"},
       .wan = {"198.51.100.5:17582"}},
      {.what = "a reliable-UDP address goes before its TCP twin, to the WAN list",
       .wan_addrs = {"198.51.100.5:17582", "udp://198.51.100.5:6001"},
       .locality = L::RemoteWan,
       .ordered = {"udp://198.51.100.5:6001", "198.51.100.5:17582"},
       .wan = {"udp://198.51.100.5:6001", "198.51.100.5:17582"}},
      {.what = "hole punching off drops reliable-UDP addresses even with UDP open",
       .wan_addrs = {"udp://198.51.100.5:6001"},
       .locality = L::RemoteWan,
       .tweak = [](auto& p) { p.enable_udp_hole_punch = false; }},
      {.what = "a reliable-UDP text must hold a socket address",
       .wan_addrs = {"udp://desk.example:6001", "udp://", "udp://198.51.100.5"},
       .locality = L::RemoteWan},
      {.what = "port 0, empty texts and repeats are never candidates",
       .lan_addrs = {"10.0.0.5:0", "", "192.168.1.30:17582", "[::]:0"},
       .wan_addrs = {"192.168.1.30:17582"},
       .ordered = {"192.168.1.30:17582"},
       .lan = {"192.168.1.30:17582"},
       .my_lan = true},
      {.what = "another port on the same LAN adds the node's default port",
       .lan_addrs = {"192.168.1.30:5000"},
       .ordered = {"192.168.1.30:5000"},
       .lan = {"192.168.1.30:5000", "192.168.1.30:17582"},
       .my_lan = true},
      {.what = "the node's own port is the one added",
       .lan_addrs = {"192.168.1.30:5000", "192.168.1.30:6000", "192.168.1.31:6000"},
       .trp_port = 6000,
       .ordered = {"192.168.1.30:5000", "192.168.1.30:6000", "192.168.1.31:6000"},
       .lan = {"192.168.1.30:5000", "192.168.1.30:6000", "192.168.1.31:6000"},
       .my_lan = true},
      {.what = "a private address of a remote node without a tunnel to it is dropped",
       .lan_addrs = {"10.8.0.4:17582"},
       .wan_addrs = {"198.51.100.5:17582"},
       .locality = L::RemoteWan,
       .ordered = {"198.51.100.5:17582", "10.8.0.4:17582"},
       .wan = {"198.51.100.5:17582"}},
      {.what = "a tunnel of this device reaching it keeps it",
       .lan_addrs = {"10.8.0.4:17582"},
       .wan_addrs = {"198.51.100.5:17582"},
       .locality = L::RemoteWan,
       .tunnel = {"10.8.0.4"},
       .ordered = {"198.51.100.5:17582", "10.8.0.4:17582"},
       .lan = {"10.8.0.4:17582"},
       .wan = {"198.51.100.5:17582"}},
      {.what = "a remote node that publishes no WAN address keeps its private ones",
       .lan_addrs = {"10.8.0.4:17582"},
       .locality = L::RemoteWan,
       .ordered = {"10.8.0.4:17582"},
       .lan = {"10.8.0.4:17582"}},
      {.what = "a far node's private addresses need a tunnel",
       .lan_addrs = {"192.168.1.30:17582", "10.8.0.4:17582"},
       .locality = L::DifferentWan,
       .known_public = known,
       .tunnel = {"10.8.0.4"},
       .ordered = {"192.168.1.30:17582", "10.8.0.4:17582"},
       .lan = {"10.8.0.4:17582"},
       .my_lan = true},
      {.what = "an overlay node is far too",
       .lan_addrs = {"10.8.0.4:17582"},
       .locality = L::OverlayMesh,
       .known_public = known,
       .ordered = {"10.8.0.4:17582"}},
      {.what = "without a known public address this device cannot tell it is far",
       .lan_addrs = {"10.8.0.4:17582"},
       .wan_addrs = {"198.51.100.5:17582"},
       .locality = L::DifferentWan,
       .ordered = {"198.51.100.5:17582", "10.8.0.4:17582"},
       .lan = {"10.8.0.4:17582"},
       .wan = {"198.51.100.5:17582"}},
      {.what = "a physical interface covering the address means my LAN",
       .lan_addrs = {"10.8.0.4:17582"},
       .physical = {"10.8.0.4"},
       .ordered = {"10.8.0.4:17582"},
       .lan = {"10.8.0.4:17582"},
       .my_lan = true},
      {.what = "loopback is LAN and my LAN",
       .lan_addrs = {"198.51.100.5:17582", "127.0.0.1:17582"},
       .locality = L::RemoteWan,
       .ordered = {"127.0.0.1:17582", "198.51.100.5:17582"},
       .lan = {"127.0.0.1:17582"},
       .wan = {"198.51.100.5:17582"},
       .my_lan = true},
      {.what = "a reliable-UDP private address is a WAN candidate",
       .lan_addrs = {"udp://192.168.1.30:40000"},
       .ordered = {"udp://192.168.1.30:40000"},
       .wan = {"udp://192.168.1.30:40000"}},
      {.what = "CGNAT and IPv6 addresses follow the profile",
       .lan_addrs = {"100.101.102.103:17582", "[2400:cb00::7]:17582"},
       .locality = L::RemoteWan,
       .tweak = [](auto& p) {
         p.enable_cgnat_direct = false;
         p.enable_ipv6_direct = false;
       }},
      {.what = "the whole order, stable within a rank",
       .lan_addrs = {"desk.example:17582", "192.168.7.3:17582", "192.168.1.30:17582", "[2400:cb00::7]:17582",
                     "100.101.102.103:17582"},
       .wan_addrs = {"198.51.100.5:17582", "udp://198.51.100.5:6001", "[2001:db8::7]:17582", "127.0.0.1:17582",
                     "192.168.1.31:17582"},
       .ordered = {"192.168.1.30:17582", "127.0.0.1:17582", "192.168.1.31:17582", "[2400:cb00::7]:17582",
                   "100.101.102.103:17582", "udp://198.51.100.5:6001", "198.51.100.5:17582", "192.168.7.3:17582",
                   "[2001:db8::7]:17582", "desk.example:17582"},
       .lan = {"192.168.1.30:17582", "127.0.0.1:17582", "192.168.1.31:17582", "192.168.7.3:17582"},
       .wan = {"[2400:cb00::7]:17582", "100.101.102.103:17582", "udp://198.51.100.5:6001", "198.51.100.5:17582",
               "[2001:db8::7]:17582", "desk.example:17582"},
       .my_lan = true},
  };
  const Strings local_lan{"192.168.1.20:0", "[2400:cb00:1::5]:0", "bogus"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::cloud::MeshNodeSummary node;
    node.device_id = "desk";
    node.trp_port = c.trp_port;
    node.lan_addrs = c.lan_addrs;
    node.wan_addrs = c.wan_addrs;
    proto::records::DynamicNetworkProfile profile;
    if (c.tweak) c.tweak(profile);
    CandidateInputs in;
    in.node = &node;
    in.profile = &profile;
    in.udp_open = c.udp_open;
    in.locality = c.locality;
    in.local_lan_ips = local_lan;
    in.known_public_ipv4s = c.known_public;
    in.binds = LocalBinds{covering(c.physical, 2), covering(c.tunnel, 9)};
    const auto out = build_direct_candidates(in);
    EXPECT_EQ(out.ordered, c.ordered);
    EXPECT_EQ(out.lan, c.lan);
    EXPECT_EQ(out.wan, c.wan);
    EXPECT_EQ(out.my_lan, c.my_lan);
  }
}

TEST(PeerLocality, NoNodeOrProfileGivesNoCandidates) {
  proto::cloud::MeshNodeSummary node;
  node.lan_addrs = {"192.168.1.30:17582"};
  proto::records::DynamicNetworkProfile profile;
  CandidateInputs in;
  in.profile = &profile;
  EXPECT_TRUE(build_direct_candidates(in).ordered.empty());
  in.node = &node;
  in.profile = nullptr;
  EXPECT_TRUE(build_direct_candidates(in).ordered.empty());
}

TEST(PeerLocality, SystemBindsAnswerWithoutFailing) {
  // This machine's table decides the answers; a documentation address is never on it.
  const auto binds = LocalBinds::system();
  ASSERT_TRUE(binds.physical_lan && binds.virtual_nic);
  EXPECT_FALSE(binds.physical_lan(ip::make_address_v4("192.0.2.1")).has_value());
  EXPECT_FALSE(binds.virtual_nic(ip::make_address_v4("192.0.2.1")).has_value());
}

TEST(PeerLocality, BindsOverOneReadAnswerFromThatRead) {
  // A table no machine running this has: a physical LAN and a tunnel.
  auto table = std::make_shared<net::IfaceSnapshot>();
  table->entries.push_back({"en0", 2u, ip::make_address_v4("192.168.77.20"), ip::make_address_v4("255.255.255.0"), false});
  table->entries.push_back({"wg0", 9u, ip::make_address_v4("10.77.0.2"), ip::make_address_v4("255.255.255.0"), true});
  const auto binds = LocalBinds::over(table);
  struct Case {
    const char* dest;
    std::optional<net::InterfaceBind> physical, tunnel;
  };
  const net::InterfaceBind en0{ip::make_address_v4("192.168.77.20"), 2u};
  const net::InterfaceBind wg0{ip::make_address_v4("10.77.0.2"), 9u};
  for (const auto& c : {Case{"192.168.77.9", en0, std::nullopt}, Case{"10.77.0.9", std::nullopt, wg0},
                        Case{"192.168.78.9", std::nullopt, std::nullopt}, Case{"192.0.2.1", std::nullopt, std::nullopt}}) {
    const auto dest = ip::make_address_v4(c.dest);
    EXPECT_EQ(binds.physical_lan(dest), c.physical) << c.dest;
    EXPECT_EQ(binds.virtual_nic(dest), c.tunnel) << c.dest;
  }
}

}  // namespace peer_locality_test
}  // namespace tavo::remote::cloud
