#include "remote/cloud/punch_candidates.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::cloud {
namespace {

namespace ip = boost::asio::ip;

const std::vector<ip::address> kLan{ip::make_address("192.168.1.5"), ip::make_address("10.20.30.40"),
                                    ip::make_address("fd00::9")};

std::vector<std::string> sanitize(std::vector<std::string> in, bool permissive = false) {
  return sanitize_punch_hole_candidates(in, permissive, kLan);
}

TEST(PunchCandidates, EachAddressIsJudgedByItsKind) {
  struct Case {
    const char* candidate;
    const char* strict;      // kept as, "" = refused
    const char* permissive;  // kept as, "" = refused
  };
  const Case cases[] = {
      {"8.8.8.8:1024", "8.8.8.8:1024", "8.8.8.8:1024"},
      {"8.8.8.8:80", "", ""},
      {"8.8.8.8:0", "", ""},
      {"0.0.0.0:50000", "", ""},
      {"255.255.255.255:50000", "", ""},
      {"224.0.0.251:50000", "", ""},
      {"239.255.255.250:50000", "", ""},
      {"169.254.10.1:50000", "", ""},
      {"192.0.2.10:50000", "", ""},
      {"198.51.100.7:50000", "", ""},
      {"203.0.113.200:50000", "", ""},
      {"192.0.3.10:50000", "192.0.3.10:50000", "192.0.3.10:50000"},
      {"127.0.0.1:50000", "", "127.0.0.1:50000"},
      {"127.8.9.10:50000", "", "127.8.9.10:50000"},
      // Private: only on one of this device's /24 subnets unless permissive.
      {"192.168.1.20:40000", "192.168.1.20:40000", "192.168.1.20:40000"},
      {"192.168.7.20:40000", "", "192.168.7.20:40000"},
      {"10.20.30.99:40000", "10.20.30.99:40000", "10.20.30.99:40000"},
      {"10.20.31.99:40000", "", "10.20.31.99:40000"},
      {"172.31.255.1:50000", "", "172.31.255.1:50000"},
      {"172.32.0.1:50000", "172.32.0.1:50000", "172.32.0.1:50000"},
      {"172.15.0.1:50000", "172.15.0.1:50000", "172.15.0.1:50000"},
      // Shared and benchmark ranges are not refused.
      {"100.64.1.1:50000", "100.64.1.1:50000", "100.64.1.1:50000"},
      {"198.18.0.1:50000", "198.18.0.1:50000", "198.18.0.1:50000"},
      {"[2001:db8::1]:50000", "[2001:db8::1]:50000", "[2001:db8::1]:50000"},
      {"[2001:0DB8:0000::0001]:50000", "[2001:db8::1]:50000", "[2001:db8::1]:50000"},
      {"[2001:db8::1]:1023", "", ""},
      {"[::]:50000", "", ""},
      {"[ff02::1]:50000", "", ""},
      {"[fe80::1]:50000", "", ""},
      {"[febf::1]:50000", "", ""},
      {"[fec0::1]:50000", "[fec0::1]:50000", "[fec0::1]:50000"},
      {"[fd00::5]:50000", "", "[fd00::5]:50000"},
      {"[fc00::5]:50000", "", "[fc00::5]:50000"},
      {"[::1]:50000", "", "[::1]:50000"},
      // An IPv4 address written as IPv6 is judged as the IPv4 address it reaches.
      {"[::ffff:127.0.0.1]:50000", "", "[::ffff:127.0.0.1]:50000"},
      {"[::ffff:192.168.9.9]:50000", "", "[::ffff:192.168.9.9]:50000"},
      {"[::ffff:8.8.4.4]:50000", "[::ffff:8.8.4.4]:50000", "[::ffff:8.8.4.4]:50000"},
      // With "udp://" and white space.
      {"  udp://8.8.4.4:40000\t", "udp://8.8.4.4:40000", "udp://8.8.4.4:40000"},
      {"udp://[2001:db8::2]:40000", "udp://[2001:db8::2]:40000", "udp://[2001:db8::2]:40000"},
      {"udp://127.0.0.1:40000", "", "udp://127.0.0.1:40000"},
      // Not socket addresses.
      {"relay.example.com:443", "", ""},
      {"8.8.8.8", "", ""},
      {"8.8.8.8:", "", ""},
      {"8.8.8.8:65536", "", ""},
      {"8.8.8.8:+2000", "", ""},
      {"2001:db8::1:50000", "", ""},
      {"[8.8.8.8]:50000", "", ""},
      {"tcp://8.8.8.8:50000", "", ""},
      {"udp:// 8.8.8.8:50000", "", ""},
      {"UDP://8.8.8.8:50000", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    const auto expect = [](const char* kept) { return *kept ? std::vector<std::string>{kept} : std::vector<std::string>{}; };
    EXPECT_EQ(sanitize({c.candidate}), expect(c.strict));
    EXPECT_EQ(sanitize({c.candidate}, true), expect(c.permissive));
  }
}

TEST(PunchCandidates, AtMostFourInOrderEachOnce) {
  // Refused and repeated entries do not count; the fifth acceptable one is never reached.
  EXPECT_EQ(sanitize({"1.1.1.1:2000", "127.0.0.1:2000", " 2.2.2.2:2000", "2.2.2.2:2000 ", "udp://2.2.2.2:2000",
                      "[2001:db8::3]:2000", "5.5.5.5:2000", "6.6.6.6:2000"}),
            (std::vector<std::string>{"1.1.1.1:2000", "2.2.2.2:2000", "udp://2.2.2.2:2000", "[2001:db8::3]:2000"}));
  std::vector<std::string> many(100000, "garbage");
  many.insert(many.begin(), {"1.1.1.1:2000", "1.1.1.2:2000", "1.1.1.3:2000", "1.1.1.4:2000"});
  EXPECT_EQ(sanitize(many).size(), 4u);
  EXPECT_TRUE(sanitize({}).empty());
}

TEST(PunchCandidates, WithoutLocalAddressesNoPrivateAddressPasses) {
  const std::vector<std::string> in{"192.168.1.20:40000", "10.0.0.1:40000", "8.8.8.8:40000"};
  EXPECT_EQ(sanitize_punch_hole_candidates(in, false, std::span<const ip::address>{}),
            (std::vector<std::string>{"8.8.8.8:40000"}));
  // The device's own addresses, read at the call: whatever they are, a public address passes.
  EXPECT_EQ(sanitize_punch_hole_candidates(std::vector<std::string>{"9.9.9.9:40000"}, false),
            (std::vector<std::string>{"9.9.9.9:40000"}));
}

TEST(KnownPublicWan, CachesInOrderEachOnceThenTheCloudsObservation) {
  const auto a = ip::make_address_v4("203.0.114.7");
  const auto b = ip::make_address_v4("198.19.0.1");
  int asked_cloud = 0;
  KnownWanSources s{
      .stun = [&] { return std::optional(a); },
      .port_mapping = [&] { return std::optional(a); },
      .host_fast_path = [&] { return std::optional(b); },
      .cloud_observation = [&] { ++asked_cloud; return std::optional<std::string>("8.8.8.8"); },
  };
  EXPECT_EQ(collect_local_known_public_wan_ipv4s(s), (std::vector<ip::address_v4>{a, b}));
  EXPECT_EQ(asked_cloud, 0);

  // The caches are taken as they are, private or not.
  s.stun = [] { return std::optional(ip::make_address_v4("10.1.2.3")); };
  s.port_mapping = s.host_fast_path = [] { return std::optional<ip::address_v4>(); };
  EXPECT_EQ(collect_local_known_public_wan_ipv4s(s), (std::vector<ip::address_v4>{ip::make_address_v4("10.1.2.3")}));

  // Nothing cached: the cloud's observation, if it is a public IPv4 address.
  s.stun = s.port_mapping;
  struct Case {
    std::optional<std::string> seen;
    bool kept;
  };
  const Case cases[] = {{"8.8.8.8", true},        {" 8.8.8.8 ", true},      {"100.63.255.255", true},
                        {"100.64.0.1", false},    {"198.18.5.5", false},    {"198.20.0.1", true},
                        {"240.0.0.1", false},     {"255.255.255.255", false}, {"0.0.0.0", false},
                        {"172.16.0.1", false},    {"169.254.1.1", false},   {"127.0.0.1", false},
                        {"192.168.0.1", false},   {"10.0.0.1", false},      {"224.0.0.1", false},
                        {"2001:db8::1", false},   {"8.8.8.8:443", false},   {"not an address", false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen.value_or("(none)"));
    s.cloud_observation = [&] { return c.seen; };
    const auto got = collect_local_known_public_wan_ipv4s(s);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u);
  }
  // No client: the observation is not asked for.
  EXPECT_TRUE(collect_local_known_public_wan_ipv4s(KnownWanSources{}).empty());
}

}  // namespace
}  // namespace tavo::remote::cloud
