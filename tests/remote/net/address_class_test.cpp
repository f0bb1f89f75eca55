#include "remote/net/address_class.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::net {
namespace {

using namespace std::chrono_literals;

ip::address a(std::string_view text) { return ip::make_address(std::string(text)); }

TEST(AddressClass, ThreeNotionsOfPrivate) {
  struct Case {
    std::string_view addr;
    bool private_lan;
    bool non_global;
    int width;
  };
  constexpr Case kCases[] = {
      {"10.1.2.3", true, true, 4},
      {"127.0.0.2", true, true, 1},
      {"169.254.1.1", true, true, 4},
      {"172.15.255.255", false, false, 8},
      {"172.16.0.1", true, true, 4},
      {"172.31.255.255", true, true, 4},
      {"172.32.0.0", false, false, 8},
      {"192.168.1.20", true, true, 4},
      {"100.64.0.1", false, true, 8},
      {"0.1.2.3", false, true, 8},
      {"224.0.0.1", false, true, 8},
      {"255.255.255.255", false, true, 8},
      {"240.0.0.1", false, false, 8},
      {"198.18.0.1", false, false, 8},
      {"8.8.8.8", false, false, 8},
      {"::1", true, true, 1},
      {"::", false, true, 8},
      {"fd12::1", true, true, 4},
      {"fe80::1", true, true, 4},
      {"ff02::1", false, true, 8},
      {"::ffff:127.0.0.1", false, true, 8},
      {"::ffff:10.1.2.3", false, true, 8},
      {"::ffff:8.8.8.8", false, false, 8},
      {"::8.8.8.8", false, true, 8},
      {"fec0::1", false, false, 8},
      {"2001:db8::1", false, false, 8},
  };
  // Global IPv6 answers depend on the device's own prefixes; here it has none.
  Ipv6LanPrefixCache no_prefixes([] { return std::vector<ip::address>{}; });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(is_non_global_relay_ip(a(c.addr)), c.non_global);
    EXPECT_EQ(ecmp_race_width_for_ip(a(c.addr), no_prefixes), c.width);
    EXPECT_EQ(is_private_lan_ip(a(c.addr), no_prefixes), c.private_lan);
    if (a(c.addr).is_v4()) EXPECT_EQ(is_private_lan_ipv4(a(c.addr).to_v4()), c.private_lan);
  }
}

TEST(AddressClass, GlobalIpv6InsideTheDevicesOwnPrefixIsLan) {
  Ipv6LanPrefixCache own([] { return std::vector<ip::address>{a("192.168.1.5"), a("2001:470:1:2::5")}; });
  Ipv6LanPrefixCache other([] { return std::vector<ip::address>{a("2a00:1:2:3::9")}; });
  struct Case {
    std::string_view addr;
    bool private_lan;
    int width;
  };
  constexpr Case kCases[] = {
      {"2001:470:1:2::99", true, 4},
      {"2001:470:1:2:ffff:ffff:ffff:ffff", true, 4},
      {"2001:470:1:3::1", false, 8},
      {"2001:db8::1", false, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(is_private_lan_ip(a(c.addr), own), c.private_lan);
    EXPECT_EQ(ecmp_race_width_for_ip(a(c.addr), own), c.width);
    // Another device's prefixes say nothing of these.
    EXPECT_FALSE(is_private_lan_ip(a(c.addr), other));
  }
}

TEST(AddressClass, PublicUnicastIpv4) {
  for (std::string_view s : {"0.0.0.0", "10.0.0.1", "127.0.0.1", "172.16.0.1", "192.168.0.1",
                             "224.0.0.1", "255.255.255.255", "169.254.0.1", "198.18.0.25",
                             "198.19.255.255", "100.64.0.1"}) {
    EXPECT_FALSE(is_public_unicast_ipv4(ip::make_address_v4(std::string(s)))) << s;
  }
  for (std::string_view s : {"0.1.2.3", "240.0.0.1", "198.20.0.1", "8.8.8.8", "100.128.0.1"}) {
    EXPECT_TRUE(is_public_unicast_ipv4(ip::make_address_v4(std::string(s)))) << s;
  }
}

TEST(AddressClass, Ipv6LanPrefixesAreCachedFor20Seconds) {
  const auto ip = [](const char* text) { return ip::make_address(text); };
  std::vector<ip::address> lan = {ip("192.168.1.5"), ip("2001:470:1:2::5"), ip("fe80::1"),
                                  ip("2001:470:1:2::6")};
  int calls = 0;
  Ipv6LanPrefixCache cache([&] {
    ++calls;
    return lan;
  });
  const auto t0 = SteadyTime{} + 1000s;
  EXPECT_EQ(cache.prefixes(t0), std::vector<std::uint64_t>{0x2001047000010002});
  lan = {ip("2a00:1:2:3::9")};
  EXPECT_EQ(cache.prefixes(t0 + 19s).size(), 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache.prefixes(t0 + 20s), std::vector<std::uint64_t>{0x2a00000100020003});
  EXPECT_EQ(calls, 2);
}

TEST(PublicRelayMarks, MarksDomainRelayUrlsFor600Seconds) {
  PublicRelayMarks marks;
  const auto t0 = SteadyTime{} + 10'000s;
  const std::string url = "wss://Relay.Example/v1/relay/abc?role=host";
  marks.mark(url, t0);
  EXPECT_TRUE(marks.is_marked(url, t0 + 599s));
  EXPECT_TRUE(marks.is_marked("wss://relay.EXAMPLE/v1/relay/other", t0));  // same dial address
  EXPECT_FALSE(marks.is_marked("wss://relay.example:8443/v1/relay/abc", t0));
  EXPECT_FALSE(marks.is_marked(url, t0 + 600s));
  // IP literal hosts and paths outside /v1/relay/ are never marked.
  for (std::string_view u : {"wss://203.0.113.9/v1/relay/abc?role=host", "wss://relay.example/v1/relay",
                             "wss://localhost/v1/relay/abc"}) {
    marks.mark(u, t0);
    EXPECT_FALSE(marks.is_marked(u, t0)) << u;
  }
}

TEST(PublicRelayMarks, ExpiredSessionMarkDoesNotHideTheAuthorityMark) {
  PublicRelayMarks marks;
  const auto t0 = SteadyTime{} + 10'000s;
  marks.mark("wss://relay.example/v1/relay/s1?role=host", t0);
  marks.mark("wss://relay.example/v1/relay/other", t0 + 500s);  // refreshes only "auth:"
  EXPECT_TRUE(marks.is_marked("wss://relay.example/v1/relay/s1?role=host", t0 + 700s));
}

TEST(PublicRelayMarks, PrunesExpiredEntriesAt512) {
  PublicRelayMarks marks;
  const auto t0 = SteadyTime{} + 10'000s;
  for (int i = 0; i < 512; ++i) marks.mark("wss://r" + std::to_string(i) + ".example/v1/relay/x", t0);
  EXPECT_EQ(marks.size(), 512u);
  marks.mark("wss://fresh.example/v1/relay/x", t0 + 10s);  // none expired: the map grows
  EXPECT_EQ(marks.size(), 513u);
  marks.mark("wss://late.example/v1/relay/x", t0 + 600s);
  EXPECT_EQ(marks.size(), 2u);
}

}  // namespace
}  // namespace tavo::remote::net
