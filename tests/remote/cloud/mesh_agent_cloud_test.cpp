// Our mesh agents against the test cloud's signalling service over wss: two devices of one
// account see each other and punch through the cloud, misbehaviour of the service is
// survived, and an agent registers and heartbeats through Debian's nginx proxying the
// WebSocket upgrade.
#include <gtest/gtest.h>

#include <thread>

#include "base/wake_queue.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_agent.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_cert_fixture.hpp"
#include "remote/cloud/nginx_peer.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "remote/ws/tls.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::remote::cloud {
namespace {

using agent_test::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using PunchReply = OneShot<Result<std::vector<std::string>>>;

bool has_message(const test::SignalRecord& r, std::string_view type, std::size_t count = 1) {
  std::size_t n = 0;
  const std::string needle = "\"type\":\"" + std::string(type) + "\"";
  for (const auto& m : r.messages) n += m.find(needle) != std::string::npos ? 1 : 0;
  return n >= count;
}

class MeshAgentCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.add_account(kEmail, "pass-word-1", "Ann");
    // The test cloud is a trusted cloud with its key in force: its relay certificates
    // verify.
    (void)use_cloud_authority_of(cloud_.base_url());
  }
  void TearDown() override {
    for (const auto& h : handles_) h.shutdown();
    for (const auto& h : handles_) EXPECT_TRUE(eventually([&] { return h.has_stopped(); }));
    runtime_.join();
  }

  struct Started {
    CloudMeshHandle handle;
    std::string token;
    std::shared_ptr<CloudCaches> caches;  // the device's own
  };

  /// Signs `device_id` in and starts its agent against `base` (the cloud by default),
  /// trusting `ca_pem` (the cloud's CA by default).
  Started start(const std::string& device_id, std::uint16_t trp_port, std::string base = {},
                std::string ca_pem = {}) {
    auto device = agent_test::sign_in_device(cloud_, kEmail, device_id, trp_port);
    auto o = agent_test::test_cloud_agent_options(ca_pem.empty() ? cloud_.ca_pem() : ca_pem);
    auto caches = std::make_shared<CloudCaches>();
    auto handle = runtime_.within([&] {
      return spawn_cloud_mesh_agent(caches, base.empty() ? cloud_.base_url() : base, device.access_token,
                                    std::move(device.registration), std::nullopt, nullptr, std::move(o));
    });
    handles_.push_back(handle);
    return {handle, device.access_token, std::move(caches)};
  }

  static constexpr const char* kEmail = "ann@example.com";
  agent_test::AgentRuntime runtime_;
  test::TestRelay relay_;  // outlives the cloud it is attached to
  test::TestCloud cloud_;
  cloud_test::ScopedTrustedClouds trusted_{{{cloud_.base_url(), cloud_.authority_pubkey_hex()}}};
  std::vector<CloudMeshHandle> handles_;
};

TEST_F(MeshAgentCloudTest, TwoDevicesSeeEachOtherAndPunchThroughTheCloud) {
  cloud_.attach_relay(relay_);
  auto host = start("dev-host", 7000);
  ASSERT_TRUE(eventually([&] { return host.handle.is_online(); })) << host.handle.last_error().value_or("");
  // The relay's certificate came with the registration, verified under the cloud's key.
  std::optional<std::vector<proto::cloud::OfficialRelayNodeCert>> cached;
  ASSERT_TRUE(eventually([&] {
    return (cached = host.caches->official_relays.certs(cloud_.base_url(), kRelayOpenCertMaxAge)).has_value();
  }));
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ((*cached)[0].ws_url, cloud_.relay_certs()[0].ws_url);
  auto controller = start("dev-ctl", 0);
  ASSERT_TRUE(eventually([&] { return controller.handle.is_online(); }));

  // The host hears of the controller's registration.
  ASSERT_TRUE(eventually([&] {
    for (const auto& node : host.handle.snapshot_nodes()) {
      if (node.device_id == "dev-ctl" && node.online) return true;
    }
    return false;
  }));
  // Heartbeats reach the cloud and the third carries the host's addresses.
  EXPECT_TRUE(cloud_.wait_for_signal("dev-host", [](const auto& r) { return has_message(r, "heartbeat", 3); }, 15s));
  EXPECT_TRUE(eventually([&] {
    for (const auto& node : controller.handle.snapshot_nodes()) {
      if (node.device_id == "dev-host" && !node.lan_addrs.empty()) return node.lan_addrs[0] == "10.0.0.7:7000";
    }
    return false;
  }));

  // The controller asks the host, through its own live session, for a punch.
  std::optional<SignalBroker> broker;
  ASSERT_TRUE(eventually([&] {
    return (broker = controller.caches->signal_brokers.active(cloud_.base_url(), controller.token)).has_value();
  }));
  auto [tx, rx] = PunchReply::make();
  ASSERT_TRUE(broker->send({SignalBrokerCmd::PunchHole{"dev-host", "ps-1", {"udp://203.0.113.5:40000"}, std::move(tx)}}));
  Result<std::vector<std::string>> answer = fail(std::string("none"));
  ASSERT_TRUE(eventually([&] { return rx.poll(answer) != PunchReply::Poll::pending; }));
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_TRUE(cloud_.wait_for_signal("dev-host", [](const auto& r) { return has_message(r, "punch_hole_ready"); }, 5s));

  // An offline target: the cloud says so, which changes nothing for the controller.
  auto [tx2, rx2] = PunchReply::make();
  ASSERT_TRUE(broker->send({SignalBrokerCmd::PunchHole{"dev-gone", "ps-2", {}, std::move(tx2)}}));
  // The cloud answers requests in order: once the next one is answered through the host,
  // the controller has read what the cloud said of the first.
  auto [tx3, rx3] = PunchReply::make();
  ASSERT_TRUE(broker->send({SignalBrokerCmd::PunchHole{"dev-host", "ps-3", {}, std::move(tx3)}}));
  Result<std::vector<std::string>> third = fail(std::string("none"));
  ASSERT_TRUE(eventually([&] { return rx3.poll(third) != PunchReply::Poll::pending; }));
  EXPECT_TRUE(third) << third.error();
  EXPECT_TRUE(controller.handle.is_online());
  EXPECT_EQ(controller.handle.last_error(), std::nullopt);
}

TEST_F(MeshAgentCloudTest, TheAgentSurvivesAMisbehavingService) {
  cloud_.queue_signal_hostility(test::SignalHostility::BrokenFraming);
  cloud_.queue_signal_hostility(test::SignalHostility::OversizedFrame);
  auto agent = start("dev-a", 0);
  // Two sessions ended by the service's bytes, the third holds.
  ASSERT_TRUE(cloud_.wait_for_signal("dev-a", [](const auto& r) { return has_message(r, "register_device", 3); }, 20s));
  EXPECT_TRUE(eventually([&] { return agent.handle.is_online(); }));
  const auto before = agent.handle.bytes_read();
  ASSERT_TRUE(cloud_.make_signal_hostile("dev-a", test::SignalHostility::Flood));
  // The flood is being read when the shutdown comes.
  ASSERT_TRUE(eventually([&] { return agent.handle.bytes_read() >= before + 64 * 1024; }));
  agent.handle.shutdown();
  EXPECT_TRUE(eventually([&] { return agent.handle.has_stopped(); }, 5s));
}

TEST_F(MeshAgentCloudTest, ACredentialTheCloudRefusesStopsTheAgent) {
  proto::cloud::MeshDeviceRegistration r;
  r.device_id = "dev-x";
  MeshAgentOptions o;
  o.resolve_base = [](std::string_view b) { return EffectiveCloudBase{std::string(b), {}}; };
  auto tls = ws::TlsClientConfig::create(cloud_.ca_pem());
  ASSERT_TRUE(tls);
  o.ws.tls = std::make_shared<const ws::TlsClientConfig>(std::move(*tls));
  auto agent = runtime_.within([&] {
    return spawn_cloud_mesh_agent(std::make_shared<CloudCaches>(), cloud_.base_url(), "not-a-token", r, std::nullopt,
                                  nullptr, std::move(o));
  });
  handles_.push_back(agent);
  ASSERT_TRUE(eventually([&] { return agent.has_stopped(); }));
  EXPECT_TRUE(agent.is_auth_expired());
  ASSERT_TRUE(agent.last_error());
  EXPECT_TRUE(agent.last_error()->starts_with("unauthorized: ")) << *agent.last_error();
}

TEST_F(MeshAgentCloudTest, RegistersAndHeartbeatsThroughNginx) {
  const auto program = test::find_program("nginx");
  if (program.empty()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  test::TestCa ca("TaVo Test Proxy Root");
  nginx_peer::Nginx nginx(program, dir.path(), ca, cloud_, /*websocket=*/true);
  ASSERT_TRUE(nginx.ready()) << nginx.error_log();
  auto agent = start("dev-n", 0, nginx.base_url(), ca.root_pem());
  ASSERT_TRUE(eventually([&] { return agent.handle.is_online(); })) << agent.handle.last_error().value_or("");
  EXPECT_TRUE(cloud_.wait_for_signal("dev-n", [](const auto& r) { return has_message(r, "heartbeat", 3); }, 15s));
  EXPECT_TRUE(agent.handle.is_online());
}

}  // namespace
}  // namespace tavo::remote::cloud
