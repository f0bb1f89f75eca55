#include "remote/preflight/udp_preflight.hpp"

#include <gtest/gtest.h>

#include "remote/preflight/nat_kind.hpp"

namespace tavo::remote::preflight {
namespace {

namespace ip = boost::asio::ip;

ip::udp::endpoint endpoint_of(std::string_view addr, std::uint16_t port = 9) {
  return {ip::make_address(std::string(addr)), port};
}

TEST(UdpPreflight, AllowsPeerByState) {
  struct PreflightCase {
    std::string_view peer;
    bool local_only;
  };
  const PreflightCase kCases[] = {
      {"192.168.1.20", true}, {"127.0.0.1", true},   {"10.9.8.7", true},    {"172.20.0.1", true},
      {"169.254.3.3", true},  {"203.0.113.5", false}, {"100.64.0.1", false}, {"::1", true},
      {"fd00::1", false},     {"fe80::1", false},     {"::ffff:192.168.1.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.peer);
    EXPECT_TRUE((UdpPreflightReport{UdpPreflightState::Ready}.allows_peer(endpoint_of(c.peer))));
    EXPECT_FALSE((UdpPreflightReport{UdpPreflightState::Blocked}.allows_peer(endpoint_of(c.peer))));
    EXPECT_EQ((UdpPreflightReport{UdpPreflightState::LocalOnly}.allows_peer(endpoint_of(c.peer))), c.local_only);
  }
}

TEST(UdpPreflight, LoopbackEchoWorksHereAndTheReportIsCached) {
  UdpPreflightCache cache;
  EXPECT_EQ(cache.cached(), std::nullopt);
  const auto first = cache.execute();
  EXPECT_NE(first.state, UdpPreflightState::Blocked);
  EXPECT_EQ(first.state == UdpPreflightState::Ready, first.has_ipv4_route || first.has_ipv6_route);
  EXPECT_EQ(cache.execute(), first);  // the same report, elapsed time included
  EXPECT_EQ(cache.cached(), first);
  EXPECT_EQ(UdpPreflightCache().cached(), std::nullopt) << "each owner keeps its own";
  cache.clear();
  EXPECT_EQ(cache.cached(), std::nullopt);
}

TEST(NatKind, ClassifiesObservations) {
  using V = std::vector<ip::udp::endpoint>;
  struct PreflightCase {
    V observed;
    LocalNatKind kind;
  };
  const PreflightCase kCases[] = {
      {V{endpoint_of("1.2.3.4", 5000), endpoint_of("1.2.3.4", 5000), endpoint_of("1.2.3.4", 5000)}, LocalNatKind::EndpointIndependent},
      {V{endpoint_of("1.2.3.4", 5000), endpoint_of("1.2.3.4", 5001)}, LocalNatKind::EndpointDependent},
      {V{endpoint_of("1.2.3.4", 5000), endpoint_of("1.2.3.5", 5000)}, LocalNatKind::EndpointDependent},
      {V{endpoint_of("1.2.3.4", 5000), endpoint_of("::ffff:1.2.3.4", 5000)}, LocalNatKind::EndpointDependent},
      {V{endpoint_of("1.2.3.4", 5000)}, LocalNatKind::Unknown},
      {V{}, LocalNatKind::Unknown},
      {V{endpoint_of("1.2.3.4", 0), endpoint_of("1.2.3.4", 0)}, LocalNatKind::Unknown},
  };
  for (const auto& c : kCases) EXPECT_EQ(classify_nat_from_observed_endpoints(c.observed), c.kind);
}

}  // namespace
}  // namespace tavo::remote::preflight
