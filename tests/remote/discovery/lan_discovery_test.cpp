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

TEST(LanDiscovery, AdmitsOnlyLoopbackAndOnLinkPrivateSources) {
  const net::IfaceSnapshot snap{{{"en0", 2, v4("192.168.1.20"), v4("255.255.255.0"), false},
                            {"en1", 3, v4("169.254.7.7"), v4("255.255.0.0"), false},
                            {"en2", 4, v4("203.0.113.2"), v4("255.255.255.0"), false}},
                           false};
  struct Case {
    std::string_view source;
    bool admitted;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},      {"127.8.9.10", true},    {"192.168.1.77", true},  {"169.254.200.1", true},
      {"192.168.2.77", false},  // private, but on no subnet of ours
      {"10.0.0.5", false},      {"203.0.113.9", false},  // on our subnet, but public
      {"8.8.8.8", false},       {"0.0.0.0", false},      {"255.255.255.255", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_discovery_source_admitted(v4(c.source), snap), c.admitted) << c.source;
  }
  EXPECT_FALSE(is_discovery_source_admitted(v4("192.168.1.77"), net::IfaceSnapshot{}));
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
