// The admission rule and the rate limiter of the discovery responder, and the beacon's
// scan record; the network behaviour is tested in lan_discovery_netns_test.cpp.

#include "remote/discovery/lan_discovery.hpp"

#include <gtest/gtest.h>

#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::remote::discovery {

namespace ip = boost::asio::ip;
namespace {

using Clock = ProbeRateLimiter::Clock;

ip::address_v4 v4(std::string_view s) { return ip::make_address_v4(std::string(s)); }

TEST(LanDiscovery, AdmitsOnlyLoopbackAndOnLinkPrivateUnicastSources) {
  const net::IfaceSnapshot snap{{{"en0", 2, v4("192.168.1.20"), v4("255.255.255.0"), false},
                                 {"en1", 3, v4("169.254.7.7"), v4("255.255.0.0"), false},
                                 {"en2", 4, v4("203.0.113.2"), v4("255.255.255.0"), false},
                                 {"en3", 5, v4("10.20.0.1"), v4("255.255.0.0"), false},
                                 {"en4", 6, v4("10.20.30.1"), v4("255.255.255.0"), false},
                                 {"p2p", 7, v4("172.16.5.0"), v4("255.255.255.254"), true},
                                 {"wg0", 8, v4("172.17.0.9"), v4("255.255.255.255"), true}},
                                false};
  struct Case {
    std::string_view source;
    bool admitted;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},      {"127.8.9.10", true},    {"192.168.1.77", true},  {"169.254.200.1", true},
      {"192.168.1.254", true},  {"192.168.1.1", true},   {"10.20.255.254", true},
      {"192.168.2.77", false},  // private, but on no subnet of ours
      {"10.0.0.5", false},      {"203.0.113.9", false},  // on our subnet, but public
      {"8.8.8.8", false},       {"0.0.0.0", false},      {"255.255.255.255", false},
      {"224.0.0.1", false},     {"239.255.255.250", false},
      // The broadcast and network addresses of our subnets name every host on the link.
      {"192.168.1.255", false}, {"192.168.1.0", false},  {"169.254.255.255", false},
      {"169.254.0.0", false},   {"10.20.255.255", false}, {"127.255.255.255", false},
      // Broadcast in the /24 even though the /16 around it would take it as a host.
      {"10.20.30.255", false},  {"10.20.30.0", false},
      // A /31 or /32 has no broadcast address.
      {"172.16.5.0", true},     {"172.16.5.1", true},    {"172.17.0.9", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_discovery_source_admitted(v4(c.source), std::nullopt, snap), c.admitted) << c.source;
  }
  EXPECT_FALSE(is_discovery_source_admitted(v4("192.168.1.77"), std::nullopt, net::IfaceSnapshot{}));

  // Known the interface a probe came in on, the source must be on one of its subnets.
  struct Arrival {
    std::string_view source;
    std::uint32_t receiving_if;
    bool admitted;
  };
  const Arrival kArrivals[] = {
      {"192.168.1.77", 2, true},    {"192.168.1.77", 5, false},   {"10.20.0.5", 2, false},
      {"10.20.0.5", 5, true},       {"169.254.200.1", 3, true},   {"169.254.200.1", 2, false},
      {"10.20.30.7", 5, true},      {"10.20.30.7", 6, true},      {"172.16.5.1", 7, true},
      // A host of en3's /16, but the answer would go out as en4's broadcast.
      {"10.20.30.255", 5, false},
      // Over loopback (index 1) only this device's own addresses come in.
      {"127.0.0.1", 1, true},       {"192.168.1.20", 1, true},    {"10.20.30.1", 1, true},
      {"192.168.1.77", 1, false},
  };
  for (const auto& c : kArrivals) {
    EXPECT_EQ(is_discovery_source_admitted(v4(c.source), c.receiving_if, snap), c.admitted)
        << c.source << " on " << c.receiving_if;
  }
}

std::string beacon_text(std::string_view host_id, std::string_view name, std::string_view tail = "") {
  return R"({"protocol_version":1,"host_id":")" + std::string(host_id) + R"(","host_name":")" + std::string(name) +
         R"(","platform":"linux","trp_port":40000,"requires_pin":true,"target_count":2,"running_count":2)" +
         std::string(tail) + "}";
}

TEST(LanDiscovery, BeaconsWithBytesThatAreNotUtf8AreRefused) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: read
  };
  const Case kCases[] = {
      {beacon_text("h1", "K\xc3\xbc""che \xf0\x9f\x8f\xa0"), ""},
      {beacon_text("h1", "\xff"), "invalid unicode code point at line 1 column 52"},
      {beacon_text("h1", "ab\xc3"), "invalid unicode code point at line 1 column 54"},           // cut short
      {beacon_text("h1", "\xc0\xaf"), "invalid unicode code point at line 1 column 53"},        // overlong
      {beacon_text("h1", "\xed\xa0\x80"), "invalid unicode code point at line 1 column 54"},    // surrogate
      {beacon_text("h1", "\xf4\x90\x80\x80"), "invalid unicode code point at line 1 column 55"},  // > U+10FFFF
      {beacon_text("h\x80", "n"), "invalid unicode code point at line 1 column 36"},
      {beacon_text("h1", "n", R"(,"account_id_hint":")" "\xfe\""), "invalid unicode code point at line 1 column 165"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto read = read_lan_discovery_beacon(
        std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->host_name, "K\xc3\xbc""che \xf0\x9f\x8f\xa0");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(LanDiscovery, RateLimitsPerSourceAndInAll) {
  ProbeRateLimiter limiter;
  const auto t0 = Clock::now();
  const auto count = [&](std::string_view source, int tries, Clock::time_point at) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += limiter.admit(v4(source), at) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("192.168.1.5", 100, t0), 8);  // the burst
  EXPECT_EQ(count("192.168.1.6", 3, t0), 3);    // another source has its own bucket
  EXPECT_EQ(count("192.168.1.5", 100, t0 + std::chrono::seconds(1)), 4);  // refilled at 4/s
  // Many sources together are held to the total bucket (64 burst, 32/s).
  ProbeRateLimiter total;
  int admitted = 0;
  for (int i = 0; i < 200; ++i) {
    admitted += total.admit(ip::address_v4(0xC0A80000u + static_cast<unsigned>(i)), t0) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 64);
  admitted = 0;
  for (int i = 0; i < 200; ++i) {
    admitted += total.admit(ip::address_v4(0xC0A81000u + static_cast<unsigned>(i)), t0 + std::chrono::seconds(1)) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 32);
}

TEST(LanDiscovery, DiscoveredPeerJson) {
  DiscoveredPeer peer{"192.168.1.20:17588", {1, "dev-1", "Desk", "linux", 17582, true, 2, 0, std::nullopt}};
  std::string text;
  tavo::json::write_record_text(text, peer);
  EXPECT_EQ(text, R"({"addr":"192.168.1.20:17588","beacon":{"protocol_version":1,"host_id":"dev-1",)"
                  R"("host_name":"Desk","platform":"linux","trp_port":17582,"requires_pin":true,)"
                  R"("target_count":2,"running_count":0}})");
  const auto back = tavo::json::read_json<DiscoveredPeer>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, peer);
  const auto bad = tavo::json::read_json<DiscoveredPeer>(R"({"addr":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("missing field `beacon`")) << bad.error();
  EXPECT_TRUE(tavo::json::read_json<DiscoveredPeer>("3").error().starts_with(
      "invalid type: integer `3`, expected struct DiscoveredPeer"));
}

}  // namespace
}  // namespace tavo::remote::discovery
