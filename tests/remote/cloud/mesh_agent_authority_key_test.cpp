// The mesh agent compares the authority key its cloud states with the one configured for
// that cloud: a cloud stating another key changes no trust (the configured key stays in
// force, relay certificates signed with the stated key are refused), and the mismatch is
// logged and stays the agent's last error across registrations.

#include <gtest/gtest.h>

#include "diag/diag_log.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_agent.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::remote::cloud::mesh_agent_authority_key_tests {
namespace {

using agent_test::eventually;
using namespace std::chrono_literals;

constexpr const char* kEmail = "key@example.com";

bool heartbeats_after(const test::SignalRecord& r, std::size_t registrations, std::size_t heartbeats) {
  std::size_t seen_registrations = 0, seen_heartbeats = 0;
  for (const auto& m : r.messages) {
    if (m.find("\"type\":\"register_device\"") != std::string::npos) ++seen_registrations;
    else if (seen_registrations >= registrations && m.find("\"type\":\"heartbeat\"") != std::string::npos)
      ++seen_heartbeats;
  }
  return seen_heartbeats >= heartbeats;
}

class MeshAgentAuthorityKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cloud_trust_settings();
    cloud_.attach_relay(relay_);
    cloud_.add_account(kEmail, "pass-word-1", "Key");
    test::put_file(dir_ / "ca.pem", cloud_.ca_pem());
    diag::init_diagnostic_logger("tavo-test", "0.0.0", dir_ / "diag");
  }
  void TearDown() override {
    for (const auto& h : handles_) h.shutdown();
    for (const auto& h : handles_) EXPECT_TRUE(eventually([&] { return h.has_stopped(); }));
    runtime_.join();
    use_cloud_authority_of("");
    set_cloud_trust_settings(saved_);
  }

  /// The cloud is configured with `key`, and is the cloud in use.
  void configure(const std::string& key) {
    CloudTrustSettings t = saved_;
    t.clouds = {{cloud_.base_url(), key}};
    t.extra_ca_file = (dir_ / "ca.pem").string();
    set_cloud_trust_settings(t);
    caches_->http_clients.reset();
    caches_->official_relays.clear();
    ASSERT_EQ(use_cloud_authority_of(cloud_.base_url()), key);
  }

  CloudMeshHandle start(const std::string& device_id) {
    auto device = agent_test::sign_in_device(cloud_, kEmail, device_id, 0);
    auto handle = runtime_.within([&] {
      return spawn_cloud_mesh_agent(caches_, cloud_.base_url(), device.access_token, std::move(device.registration),
                                    std::nullopt, nullptr, agent_test::test_cloud_agent_options(cloud_.ca_pem()));
    });
    handles_.push_back(handle);
    return handle;
  }

  /// Waits until the agent has asked the key route and is `heartbeats` heartbeats past
  /// its `registrations`-th registration (the answer to it handled long before).
  void settle(const std::string& device_id, std::size_t registrations, std::size_t heartbeats) {
    ASSERT_TRUE(eventually([&] { return !cloud_.requests_to("GET /v1/mesh/authority-pubkey").empty(); }));
    ASSERT_TRUE(cloud_.wait_for_signal(
        device_id, [&](const test::SignalRecord& r) { return heartbeats_after(r, registrations, heartbeats); }, 15s));
  }

  /// Whether an open of a session on the cloud's relay, presenting the relay's certificate,
  /// passes admission (loopback allowed: the cloud and its relay run on this machine).
  bool relay_open_admitted() const {
    const auto cert = cloud_.relay_certs().at(0);
    return is_relay_open_target_allowed(*caches_, cloud_.base_url(), relay_.session_url("s1"), false, cert, true);
  }

  std::string diag_log() const { return test::slurp(dir_ / "diag" / "diagnostics" / "tavo-diag.log"); }
  std::string mismatch_text() const { return "cloud authority key mismatch for " + cloud_.base_url(); }

  agent_test::AgentRuntime runtime_;
  test::TempDir dir_{"tavo-agent-key"};
  test::TestRelay relay_;  // outlives the cloud it is attached to
  test::TestCloud cloud_;
  CloudTrustSettings saved_;
  const std::shared_ptr<CloudCaches> caches_ = std::make_shared<CloudCaches>();
  std::vector<CloudMeshHandle> handles_;
};

TEST_F(MeshAgentAuthorityKeyTest, ACloudStatingAnotherKeyIsReportedAndNotTrusted) {
  const std::string configured(64, 'c');
  configure(configured);
  auto agent = start("dev-k");
  // The mismatch is recorded while the registration is read; the agent is online once it
  // has been taken in.
  ASSERT_TRUE(eventually([&] { return agent.last_error() == mismatch_text(); }))
      << agent.last_error().value_or("(none)");
  EXPECT_TRUE(eventually([&] { return agent.is_online(); }));
  settle("dev-k", 1, 3);

  // The configured key stays in force: the relay certificate the registration carried
  // (signed with the key the cloud states) was not kept, and an open that presents it is
  // refused.
  EXPECT_EQ(trusted_cloud_authority_pubkey(), configured);
  const auto cached = caches_->official_relays.certs(cloud_.base_url(), kRelayOpenCertMaxAge);
  EXPECT_TRUE(!cached || cached->empty());
  EXPECT_FALSE(relay_open_admitted());
  EXPECT_NE(diag_log().find("[cloud.trust] " + mismatch_text()), std::string::npos) << diag_log();

  // A new registration does not clear it.
  agent.reconnect_now();
  settle("dev-k", 2, 3);
  EXPECT_TRUE(eventually([&] { return agent.is_online(); }));
  EXPECT_EQ(agent.last_error(), mismatch_text());
  EXPECT_EQ(trusted_cloud_authority_pubkey(), configured);
}

TEST_F(MeshAgentAuthorityKeyTest, ACloudStatingTheConfiguredKeySetsNothing) {
  configure(cloud_.authority_pubkey_hex());
  auto agent = start("dev-m");
  ASSERT_TRUE(eventually([&] { return agent.is_online(); })) << agent.last_error().value_or("");
  // Its relay certificates verify under the configured key and are kept.
  std::optional<std::vector<proto::cloud::OfficialRelayNodeCert>> cached;
  ASSERT_TRUE(eventually([&] {
    cached = caches_->official_relays.certs(cloud_.base_url(), kRelayOpenCertMaxAge);
    return cached && !cached->empty();
  }));
  settle("dev-m", 1, 3);
  EXPECT_TRUE(relay_open_admitted());
  EXPECT_EQ(agent.last_error(), std::nullopt);
  EXPECT_EQ(trusted_cloud_authority_pubkey(), cloud_.authority_pubkey_hex());
  EXPECT_EQ(diag_log().find("mismatch"), std::string::npos) << diag_log();
}

}  // namespace
}  // namespace tavo::remote::cloud::mesh_agent_authority_key_tests
