// Port mapping against a real router daemon, miniupnpd, in the router namespace of the
// lab: by NAT-PMP, by PCP (NAT-PMP datagrams dropped by nftables) and by UPnP IGD (its
// NAT-PMP/PCP side off). Each mapping is checked from the internet side, and against the
// daemon's own clients natpmpc and upnpc.

#include <gtest/gtest.h>

#include <thread>

#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/port_mapper.hpp"
#include "remote/portmap/router_lab.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace tavo::remote::portmap {
namespace {

using namespace std::chrono_literals;
using portmap_test::RouterLab;

constexpr std::uint16_t kHostPort = 17582;

using Protocols = portmap_test::RouterProtocols;

class MiniupnpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    miniupnpd_ = tavo::test::find_program("miniupnpd");
    upnpc_ = tavo::test::find_program("upnpc");
    natpmpc_ = tavo::test::find_program("natpmpc");
    if (miniupnpd_.empty() || upnpc_.empty() || natpmpc_.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "miniupnpd, miniupnpc or natpmpc missing";
      GTEST_SKIP() << "miniupnpd, miniupnpc and natpmpc are not installed (scripts/setup installs them)";
    }
    net_profile::DynamicNetworkProfile p;
    p.enable_upnp_portmap = true;
    net_profile::apply_network_profile(p, true);
  }
  void TearDown() override {
    daemon_.reset();
    net_profile::apply_network_profile(net_profile::DynamicNetworkProfile{}, true);
  }

  /// Starts miniupnpd in the router; returns once it listens.
  void start_daemon(Protocols protocols) {
    daemon_ = std::make_unique<portmap_test::Miniupnpd>(lab_, miniupnpd_, protocols);
    log_ = daemon_->log;
    if (!daemon_->failure.empty()) FAIL() << daemon_->failure;
  }

  /// One refresh. The daemon answers NAT-PMP and PCP at once; a loaded machine can take
  /// longer than the program's 90 ms to hand the answer over, so the lab waits longer for
  /// one (a request the lab drops waits all of it).
  std::optional<PortMapSnapshot> refresh() {
    std::optional<PortMapSnapshot> s;
    lab_.lan->run_in([&] {
      s = refresh_router_port_mapping_blocking(kHostPort, net_profile::active_net_profile_store(), *state_,
                                               PortMapWaits{.exchange = std::chrono::seconds(2)});
    });
    return s;
  }

  /// A refresh that may need several tries. The daemon delays each SSDP answer by a random
  /// time of up to the search's MX (one second), while a refresh listens for 180 ms. A missed
  /// answer waits for the next refresh, as the mapper's own refresh loop does.
  std::optional<PortMapSnapshot> refresh_until_answered() {
    for (int i = 0; i < 25; ++i) {
      if (auto s = refresh()) return s;
    }
    return std::nullopt;
  }

  std::string upnp_listing() { return portmap_test::upnp_listing(lab_, upnpc_); }

  void expect_reachable(const PortMapSnapshot& s) {
    if (s.udp_external_port) {
      EXPECT_TRUE(portmap_test::udp_reaches(*lab_.internet, "11.22.33.1", *s.udp_external_port, *lab_.lan, kHostPort));
    }
    if (s.tcp_external_port) {
      EXPECT_TRUE(portmap_test::tcp_reaches(*lab_.internet, "11.22.33.1", *s.tcp_external_port, *lab_.lan, kHostPort));
    }
  }

  std::string miniupnpd_, upnpc_, natpmpc_;
  RouterLab lab_;
  std::filesystem::path log_;
  std::unique_ptr<portmap_test::Miniupnpd> daemon_;
  // What the refreshes store: the test's own.
  const std::shared_ptr<PortMapState> state_ = std::make_shared<PortMapState>();
};

TEST_F(MiniupnpdTest, NatPmp) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  start_daemon(Protocols::natpmp_and_upnp);
  const auto s = refresh();
  ASSERT_TRUE(s) << tavo::test::slurp(log_);
  EXPECT_EQ(s->method, "nat-pmp");
  EXPECT_EQ(s->external_ipv4->to_string(), "11.22.33.1");
  EXPECT_EQ(s->udp_external_port, kHostPort);
  EXPECT_EQ(s->tcp_external_port, kHostPort);
  EXPECT_EQ(state_->external_ipv4(), s->external_ipv4);
  EXPECT_EQ(state_->wan_addrs(), (std::vector<std::string>{"11.22.33.1:17582", "udp://11.22.33.1:17582"}));
  expect_reachable(*s);

  // natpmpc sees the same public address; upnpc lists both leases.
  tavo::test::ChildProcess natpmpc(lab_.lan->command({natpmpc_, "-g", "192.168.1.1"}));
  EXPECT_NE(natpmpc.read_all(10s).value_or("").find("Public IP address : 11.22.33.1"), std::string::npos);
  const std::string listing = upnp_listing();
  EXPECT_NE(listing.find("UDP 17582->192.168.1.2:17582"), std::string::npos) << listing;
  EXPECT_NE(listing.find("TCP 17582->192.168.1.2:17582"), std::string::npos) << listing;

  // Switched off: nothing is asked, the snapshot is emptied.
  net_profile::DynamicNetworkProfile off;
  net_profile::apply_network_profile(off, true);
  EXPECT_FALSE(refresh());
  EXPECT_TRUE(state_->wan_addrs().empty());
  net_profile::DynamicNetworkProfile on;
  on.enable_upnp_portmap = true;
  net_profile::apply_network_profile(on, true);
  EXPECT_TRUE(state_->wan_addrs().empty());
}

TEST_F(MiniupnpdTest, PcpWhenNatPmpIsDropped) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  ASSERT_EQ(lab_.nft(portmap_test::kDropNatPmp), "");
  start_daemon(Protocols::natpmp_and_upnp);
  const auto s = refresh_until_answered();
  ASSERT_TRUE(s) << tavo::test::slurp(log_);
  EXPECT_EQ(s->method, "pcp");
  EXPECT_EQ(s->external_ipv4->to_string(), "11.22.33.1");
  ASSERT_TRUE(s->udp_external_port && s->tcp_external_port);
  expect_reachable(*s);
  const std::string listing = upnp_listing();
  EXPECT_NE(listing.find("->192.168.1.2:17582"), std::string::npos) << listing;
}

TEST_F(MiniupnpdTest, UpnpIgd) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  start_daemon(Protocols::upnp_only);
  const auto s = refresh_until_answered();
  ASSERT_TRUE(s) << tavo::test::slurp(log_);
  EXPECT_EQ(s->method, "upnp-igd");
  EXPECT_EQ(s->external_ipv4->to_string(), "11.22.33.1");
  EXPECT_EQ(s->udp_external_port, kHostPort);
  EXPECT_EQ(s->tcp_external_port, kHostPort);
  expect_reachable(*s);
  const std::string listing = upnp_listing();
  EXPECT_NE(listing.find("UDP 17582->192.168.1.2:17582 'TaVo Remote P2P'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("TCP 17582->192.168.1.2:17582 'TaVo Remote P2P'"), std::string::npos) << listing;
}

TEST_F(MiniupnpdTest, SsdpAnswersFromOtherThanTheDefaultGatewayAreIgnored) {
  TAVO_ROUTER_LAB_OR_SKIP(lab_);
  // The LAN's default route names another gateway: the daemon's answer comes from a device
  // that is not it.
  ASSERT_EQ(lab_.lan->ip({"route", "replace", "default", "via", "192.168.1.254"}), "");
  start_daemon(Protocols::upnp_only);
  // A search the daemon has not seen shows nothing: each refresh is refused until the
  // daemon's log shows it saw one (on a loaded machine the first may reach it before it
  // reads the multicast group).
  const auto searched = [&] { return tavo::test::slurp(log_).find("SSDP M-SEARCH from 192.168.1.2") != std::string::npos; };
  for (int i = 0; i < 4 && !searched(); ++i) EXPECT_FALSE(refresh());
  ASSERT_TRUE(tavo::test::eventually(searched, 10s)) << tavo::test::slurp(log_);
  EXPECT_EQ(upnp_listing().find("TaVo Remote P2P"), std::string::npos);
}

}  // namespace
}  // namespace tavo::remote::portmap
