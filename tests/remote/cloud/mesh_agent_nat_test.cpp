// A hosting device behind a real NAT: its mesh agent runs in the client namespace of the
// NAT lab (nftables masquerading, coturn answering STUN on the public side) with the
// system's own address sources, and the test cloud's signalling service runs on the
// public side together with a controller device:
//   host 192.168.1.2 --- [nat] 203.0.113.1 --- 203.0.113.10/.11 coturn, 203.0.113.20 cloud, controller
// What the host tells the cloud and what it answers a punch request with must carry the
// router's public address, the only one a controller outside can reach.

#include <gtest/gtest.h>

#include <algorithm>

#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_agent.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp_fast/mux.hpp"
#include "support/nat_lab.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::mesh_agent_nat_tests {
namespace {

using agent_test::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using PunchReply = OneShot<Result<std::vector<std::string>>>;

constexpr const char* kEmail = "nat@example.com";
constexpr const char* kCloudAddress = "203.0.113.20";
constexpr std::uint16_t kHostPort = 7000;

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

class MeshAgentNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PROGRAM(turnserver, "turnserver");
    TAVO_REQUIRE_PROGRAM(nft, "nft");
    if (auto why = lab_.build(nft, /*random_ports=*/false); !why.empty()) {
      if (why.starts_with("network namespaces")) GTEST_SKIP() << why;
      FAIL() << why;
    }
    ASSERT_EQ(lab_.pub->ip({"addr", "add", std::string(kCloudAddress) + "/24", "dev", "pub0"}), "");
    lab_.start_coturn(turnserver, dir_.path());
    client_rt_ = std::make_unique<test::NsRuntime>(*lab_.client);
    // coturn is ready once it answers (at most 5 s).
    bool ready = false;
    const auto probe_only = std::make_shared<preflight::UdpPathCaches>();
    for (int i = 0; i < 50 && !ready; ++i) {
      ready = client_rt_
                  ->run(preflight::run_stun_probe_once(probe_only, {"203.0.113.10:3478", "203.0.113.11:3478"}, 100ms, 0))
                  .has_value();
    }
    ASSERT_TRUE(ready) << "coturn did not answer";

    // The network profile names the lab's STUN servers; the preflight is measured afresh
    // by the host's agent, inside its namespace.
    net_profile::DynamicNetworkProfile profile;
    profile.stun_servers = {"203.0.113.10:3478", "203.0.113.11:3478"};
    net_profile::apply_network_profile(profile, true);
    profile_applied_ = true;

    lab_.pub->run_in([&] {
      test::TestCloudOptions o;
      o.address = kCloudAddress;
      o.dns_names = {};
      o.plain_listener = false;
      cloud_ = std::make_unique<test::TestCloud>(o);
    });
    cloud_->add_account(kEmail, "pass-word-1", "Nat");

    // The host's fast-path socket, as a hosting device keeps it open.
    lab_.client->run_in([&] {
      auto bound = udp_fast::HostUdpMux::bind_matching(client_rt_->runtime().executor(),
                                                       asio::ip::address_v4::any(), 0);
      ASSERT_TRUE(bound) << bound.error().message;
      mux_ = *bound;
    });
    lab_.client->run_in([&] { host_rt_ = std::make_unique<agent_test::AgentRuntime>(); });
    lab_.pub->run_in([&] { controller_rt_ = std::make_unique<agent_test::AgentRuntime>(); });
  }

  void TearDown() override {
    for (const auto& h : handles_) h.shutdown();
    for (const auto& h : handles_) EXPECT_TRUE(eventually([&] { return h.has_stopped(); }));
    if (host_rt_) host_rt_->join();
    if (controller_rt_) controller_rt_->join();
    if (mux_) mux_->close();
    if (profile_applied_) net_profile::apply_network_profile(net_profile::DynamicNetworkProfile{}, true);
  }

  struct Started {
    CloudMeshHandle handle;
    std::string token;
    std::shared_ptr<CloudCaches> caches;  // the device's own
  };

  /// Signs `device_id` in and starts its agent on `rt`; a host (`trp_port` not 0) uses the
  /// system's address sources and advertises the fast-path socket, a controller none.
  Started start(agent_test::AgentRuntime& rt, const std::string& device_id, std::uint16_t trp_port) {
    auto device = agent_test::sign_in_device(*cloud_, kEmail, device_id, trp_port);
    auto o = agent_test::test_cloud_agent_options(cloud_->ca_pem());
    if (trp_port != 0) o.signal_sources = nullptr;  // the system's
    auto caches = std::make_shared<CloudCaches>();
    if (trp_port != 0) caches->host_mux->adopt(mux_);
    auto handle = rt.within([&] {
      return spawn_cloud_mesh_agent(caches, cloud_->base_url(), device.access_token, std::move(device.registration),
                                    std::nullopt, nullptr, std::move(o));
    });
    handles_.push_back(handle);
    return {handle, device.access_token, std::move(caches)};
  }

  test::TempDir dir_{"tavo-mesh-nat"};
  test::NatLab lab_;
  std::unique_ptr<test::NsRuntime> client_rt_;
  bool profile_applied_ = false;
  std::unique_ptr<test::TestCloud> cloud_;
  std::shared_ptr<udp_fast::HostUdpMux> mux_;
  std::unique_ptr<agent_test::AgentRuntime> host_rt_;
  std::unique_ptr<agent_test::AgentRuntime> controller_rt_;
  std::vector<CloudMeshHandle> handles_;
};

TEST_F(MeshAgentNatTest, AHostBehindNatIsKnownAndAnswersUnderTheRoutersPublicAddress) {
  auto host = start(*host_rt_, "dev-host", kHostPort);
  ASSERT_TRUE(eventually([&] { return host.handle.is_online(); })) << host.handle.last_error().value_or("");
  auto controller = start(*controller_rt_, "dev-ctl", 0);
  ASSERT_TRUE(eventually([&] { return controller.handle.is_online(); }))
      << controller.handle.last_error().value_or("");

  // Masquerade keeps the socket's own port while it is free, so the router maps the
  // fast-path socket to the same port on its public address.
  const std::string mapped_udp = "udp://203.0.113.1:" + std::to_string(mux_->local_port());
  const std::string stun_seen = "203.0.113.1:" + std::to_string(kHostPort);

  // What the host registers and heartbeats: its LAN address, and the router's public
  // address as STUN saw it (with the host's port) and as the fast-path socket is mapped.
  proto::cloud::MeshNodeSummary seen;
  const bool listed = eventually([&] {
    for (const auto& node : controller.handle.snapshot_nodes()) {
      if (node.device_id == "dev-host") seen = node;
    }
    return contains(seen.wan_addrs, stun_seen) && contains(seen.wan_addrs, mapped_udp);
  });
  std::string wan;
  for (const auto& a : seen.wan_addrs) wan += a + " ";
  ASSERT_TRUE(listed) << wan;
  EXPECT_TRUE(contains(seen.lan_addrs, "192.168.1.2:" + std::to_string(kHostPort)));
  EXPECT_FALSE(contains(seen.wan_addrs, "192.168.1.2:" + std::to_string(kHostPort))) << wan;

  // The controller asks through its own live session; the host's answer, routed back by
  // the service, names the router's mapping of its fast-path socket.
  std::optional<SignalBroker> broker;
  ASSERT_TRUE(eventually([&] {
    return (broker = controller.caches->signal_brokers.active(cloud_->base_url(), controller.token)).has_value();
  }));
  auto [tx, rx] = PunchReply::make();
  ASSERT_TRUE(broker->send({SignalBrokerCmd::PunchHole{"dev-host", "ps-nat", {"udp://198.18.0.5:40000"}, std::move(tx)}}));
  Result<std::vector<std::string>> answer = fail(std::string("no answer"));
  ASSERT_TRUE(eventually([&] { return rx.poll(answer) != PunchReply::Poll::pending; }));
  ASSERT_TRUE(answer) << answer.error();
  std::string listed_answer;
  for (const auto& a : *answer) listed_answer += a + " ";
  EXPECT_TRUE(contains(*answer, mapped_udp)) << listed_answer;
  for (const auto& a : *answer) EXPECT_EQ(a.find("192.168."), std::string::npos) << listed_answer;

  // The same answer as the service received it from the host.
  EXPECT_TRUE(cloud_->wait_for_signal(
      "dev-host",
      [&](const test::SignalRecord& r) {
        return std::any_of(r.messages.begin(), r.messages.end(), [&](const std::string& m) {
          return m.find("\"punch_hole_ready\"") != std::string::npos && m.find("\"ps-nat\"") != std::string::npos &&
                 m.find(mapped_udp) != std::string::npos;
        });
      },
      5s));
}

}  // namespace
}  // namespace tavo::remote::cloud::mesh_agent_nat_tests
