// STUN against a real server, coturn, on a "public" network behind a NAT router made of
// nftables masquerading:
//   client 192.168.1.2 --- 192.168.1.1 [nat] 203.0.113.1 --- 203.0.113.10/.11 coturn
// The client learns the router's public address; the NAT's class follows from what two
// server addresses see of one socket (masquerade keeps the port, "masquerade random" does
// not).

#include <gtest/gtest.h>

#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/nat_kind.hpp"
#include "remote/preflight/stun_discovery.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "support/nat_lab.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::preflight {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavo::test::NsRuntime;

class StunCoturnTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    turnserver_ = tavo::test::find_program("turnserver");
    nft_ = tavo::test::find_program("nft");
    if (turnserver_.empty() || nft_.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "coturn or nftables missing";
      GTEST_SKIP() << "coturn and nftables are not installed (scripts/setup installs them)";
    }
    if (auto why = lab_.build(nft_, GetParam()); !why.empty()) {
      if (why.starts_with("network namespaces")) GTEST_SKIP() << why;
      FAIL() << why;
    }
    lab_.start_coturn(turnserver_, dir_.path());
    client_rt_ = std::make_unique<NsRuntime>(*lab_.client);
    // coturn is ready once it answers (at most 5 s).
    for (int i = 0; i < 50 && !ready_; ++i) {
      ready_ = client_rt_->run(run_stun_probe_once(std::make_shared<UdpPathCaches>(),
                                                   {"203.0.113.10:3478", "203.0.113.11:3478"}, 100ms, 0))
                   .has_value();
    }
    ASSERT_TRUE(ready_) << "coturn did not answer";
  }
  void TearDown() override { net_profile::apply_network_profile(net_profile::DynamicNetworkProfile{}, true); }

  std::string turnserver_, nft_;
  tavo::test::TempDir dir_{"tavo-coturn"};
  tavo::test::NatLab lab_;
  std::unique_ptr<NsRuntime> client_rt_;
  bool ready_ = false;
  const std::shared_ptr<UdpPathCaches> caches_ = std::make_shared<UdpPathCaches>();
};

TEST_P(StunCoturnTest, LearnsThePublicAddressAndTheNatClass) {
  net_profile::DynamicNetworkProfile p;
  p.stun_servers = {"203.0.113.10:3478"};
  net_profile::apply_network_profile(p, true);
  const auto mapped = client_rt_->run(discover_stun_mapped_addr(caches_, 0ms, 0));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->address().to_string(), "203.0.113.1");
  EXPECT_NE(mapped->port(), 0);
  ASSERT_TRUE(caches_->stun.public_ipv4());
  EXPECT_EQ(caches_->stun.public_ipv4()->to_string(), "203.0.113.1");

  // One socket, two server addresses: what each saw of it.
  const auto seen = client_rt_->run([](std::shared_ptr<UdpPathCaches> caches) -> asio::awaitable<std::vector<UdpEndpoint>> {
    asio::ip::udp::socket s(co_await asio::this_coro::executor,
                            asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    std::vector<UdpEndpoint> out;
    for (const char* server : {"203.0.113.10:3478", "203.0.113.11:3478"}) {
      std::vector<std::string> one{server};
      if (auto m = co_await discover_stun_on_udp_socket(caches, s, std::move(one), 300ms)) out.push_back(*m);
    }
    co_return out;
  }(caches_));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(classify_nat_from_observed_endpoints(seen),
            GetParam() ? LocalNatKind::EndpointDependent : LocalNatKind::EndpointIndependent)
      << seen[0] << " " << seen[1];
}

INSTANTIATE_TEST_SUITE_P(Masquerade, StunCoturnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RandomPorts" : "KeptPorts"; });

}  // namespace
}  // namespace tavo::remote::preflight
