#pragma once
// What the punch-hole request's and the UDP punch's tests share: an account of the test
// cloud with a controller and two hosts, one online whose mesh agent hosts nothing (so it
// answers no offer; the test pushes answers onto the controller's connection in its
// place) and one never online (the cloud answers "target_offline"), and the punch requests
// the controller sent as the cloud recorded them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_agent.hpp"
#include "remote/cloud/punch_request.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::punch_test {

inline constexpr const char* kEmail = "pia@example.com";
inline constexpr const char* kController = "ctl-pia";
inline constexpr const char* kQuietHost = "host-quiet";  // online, answers no offer
inline constexpr const char* kAwayHost = "host-away";    // known, never online

inline proto::cloud::SignalEnvelope ready(std::string target, std::string session_id,
                                          std::vector<std::string> host_addrs) {
  return proto::cloud::SignalEnvelope{proto::cloud::SignalMessage(
      proto::cloud::sig::PunchHoleReady{std::move(target), std::move(session_id), std::move(host_addrs)})};
}

/// The punch requests `record` holds, in order.
inline std::vector<proto::cloud::sig::PunchHoleRequest> punch_requests(const test::SignalRecord& record) {
  std::vector<proto::cloud::sig::PunchHoleRequest> out;
  for (const auto& m : record.messages) {
    auto e = proto::cloud::SignalEnvelope::deserialize(m);
    if (!e) continue;
    if (auto* r = std::get_if<proto::cloud::sig::PunchHoleRequest>(&e->message)) out.push_back(*r);
  }
  return out;
}

class PunchCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.add_account(kEmail, "pass-word-1", "Pia");
    controller_token_ = agent_test::sign_in_device(cloud_, kEmail, kController, 0).access_token;
    (void)agent_test::sign_in_device(cloud_, kEmail, kAwayHost, 0);
    auto host = agent_test::sign_in_device(cloud_, kEmail, kQuietHost, 0);
    auto o = agent_test::test_cloud_agent_options(cloud_.ca_pem());
    host_ = agents_.within([&] {
      return spawn_cloud_mesh_agent(host_caches_, cloud_.base_url(), host.access_token, std::move(host.registration),
                                    std::nullopt, nullptr, std::move(o));
    });
    ASSERT_TRUE(agent_test::eventually([&] { return host_->is_online(); })) << host_->last_error().value_or("");
    // Plain HTTP on 127.0.0.1: a cloud on this machine.
    auto client = CloudClient::create(&caches_->http_clients, cloud_.plain_base_url());
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
  }

  void TearDown() override {
    if (host_) {
      host_->shutdown();
      EXPECT_TRUE(agent_test::eventually([&] { return host_->has_stopped(); }));
    }
    agents_.join();
  }

  /// The `n`-th punch request (1-based) the controller sent to the cloud.
  proto::cloud::sig::PunchHoleRequest requested(std::size_t n) {
    EXPECT_TRUE(cloud_.wait_for_signal(
        kController, [&](const test::SignalRecord& r) { return punch_requests(r).size() >= n; },
        std::chrono::seconds(15)));
    auto all = punch_requests(cloud_.signal_record(kController));
    return all.size() >= n ? all[n - 1] : proto::cloud::sig::PunchHoleRequest{};
  }
  std::size_t requests_sent() const { return punch_requests(cloud_.signal_record(kController)).size(); }

  /// A command queue listed as the controller's broker for this cloud (in `caches_`).
  std::shared_ptr<SignalCommandQueue> register_broker(const std::string& base_url) {
    auto queue = std::make_shared<SignalCommandQueue>(Waker::create(rt_->executor()));
    caches_->signal_brokers.register_queue(base_url, controller_token_, queue);
    return queue;
  }

  test::TestCloud cloud_;
  /// The controller's caches (its cooldowns and brokers) and the quiet host's own.
  const std::shared_ptr<CloudCaches> caches_ = std::make_shared<CloudCaches>();
  const std::shared_ptr<CloudCaches> host_caches_ = std::make_shared<CloudCaches>();
  agent_test::AgentRuntime agents_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create(2));
  std::string controller_token_;
  std::optional<CloudMeshHandle> host_;
  std::optional<CloudClient> client_;
};

}  // namespace tavo::remote::cloud::punch_test
