// The official relay list command through the dispatcher, against the test cloud's relay
// list naming real test relays: only certificates of the cloud's configured key come back,
// in the cloud's order, land in the certificate cache and reach the background warm-up
// (the relays record who timed them); a reply naming another key, a refusal or a reply
// that does not read is an error that changes no cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <boost/json/parse.hpp>

#include "app/commands/async_command_fixture.hpp"
#include "app/state/remote_app_state.hpp"
#include "app/trust_test_cloud.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_cert_fixture.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test {
namespace {

namespace pc = proto::cloud;
namespace rc = remote::cloud;
using namespace std::chrono_literals;
using rc::agent_test::eventually;

constexpr const char* kListRoute = "GET /v1/mesh/relay/nodes";

std::shared_ptr<const TestCa> list_ca() {
  static const auto ca = std::make_shared<const TestCa>("TaVo Test Relay List Root");
  return ca;
}

TestCloudOptions cloud_options() {
  TestCloudOptions o;
  o.ca = list_ca();
  return o;
}

std::unique_ptr<TestRelay> timed_relay() {
  TestRelayOptions o;
  o.ca = list_ca();
  return std::make_unique<TestRelay>(std::move(o));
}

std::vector<std::string> ids_in(const std::string& answer) {
  std::vector<std::string> out;
  const auto value = boost::json::parse(answer);
  for (const auto& v : value.as_array()) out.emplace_back(v.as_object().at("node_id").as_string());
  return out;
}

std::vector<std::string> cached_ids(const rc::CloudCaches& caches, const std::string& base) {
  std::vector<std::string> out;
  const auto certs = caches.official_relays.certs(base, rc::kRelayProbeCertMaxAge);
  for (const auto& c : certs.value_or(std::vector<pc::OfficialRelayNodeCert>{})) out.push_back(c.node_id);
  return out;
}

class RelayListCommand : public AsyncCommandFixture {
 protected:
  void SetUp() override {
    AsyncCommandFixture::SetUp();
    trust_only_test_cloud(cloud_, dir_);
    cloud_.add_account("ann@example.test", "pw-1", "Ann");
    TestDevice device;
    device.device_id = state_->device_id;
    device.device_name = "Phone";
    token_ = cloud_.sign_in_device("ann@example.test", device).access_token;
  }
  void TearDown() override {
    rc::set_cloud_trust_settings({});
    AsyncCommandFixture::TearDown();
  }

  void sign_in() {
    app::AccountSessionView held = state_->account.view();
    held.signed_in = true;
    held.cloud_url = cloud_.base_url();
    held.access_token = token_;
    state_->account.hold(held);
  }

  /// The cloud's list reply naming `key`, with `certs` in order.
  static std::string list_body(const std::string& key, const std::vector<pc::OfficialRelayNodeCert>& certs) {
    std::string body = R"({"authority_pubkey_hex":")" + key + R"(","nodes":[)";
    for (std::size_t i = 0; i < certs.size(); ++i) body += (i ? "," : "") + pc::write_cloud_json(certs[i]);
    return body + "]}";
  }

  TestCloud cloud_{cloud_options()};
  std::string token_;
};

TEST_F(RelayListCommand, SignedOutAnswersAnEmptyListWithoutAsking) {
  EXPECT_EQ(call("list_official_relay_nodes"), "[]");
  EXPECT_TRUE(cloud_.requests_to(kListRoute).empty());
}

TEST_F(RelayListCommand, OnlyVerifiedRelaysAreAnsweredCachedAndTimed) {
  sign_in();
  auto first = timed_relay();
  auto foreign = timed_relay();
  auto expired = timed_relay();
  auto second = timed_relay();
  const std::string& seed = cloud_.authority_seed_hex();
  const std::vector<pc::OfficialRelayNodeCert> listed = {
      rc::cloud_test::signed_relay_cert("r-first", first->base_url(), seed),
      rc::cloud_test::signed_relay_cert("r-foreign", foreign->base_url(), rc::cloud_test::kOtherSeed),
      rc::cloud_test::signed_relay_cert("r-expired", expired->base_url(), seed, rc::cloud_test::Validity::expired),
      rc::cloud_test::signed_relay_cert("r-second", second->base_url(), seed),
  };
  cloud_.script(kListRoute, ScriptedReply::json(200, list_body(cloud_.authority_pubkey_hex(), listed)));
  const std::string answer = call("list_official_relay_nodes");
  ASSERT_FALSE(answer.starts_with("ERR")) << answer;
  const std::vector<std::string> verified = {"r-first", "r-second"};
  EXPECT_EQ(ids_in(answer), verified);
  EXPECT_EQ(cached_ids(*state_->cloud_caches, cloud_.base_url()), verified);
  // The warm-up in the background probes the verified relays, and only them. A probe is
  // seen where the relay accepts it: the warm-up's half-second window may close before a
  // loaded machine's handshake with the relay does, and its timing with it.
  const auto probed = [](const TestRelay& r) { return r.record().connections > 0; };
  EXPECT_TRUE(eventually([&] { return probed(*first) && probed(*second); }, 20s));
  EXPECT_FALSE(probed(*foreign));
  EXPECT_FALSE(probed(*expired));
}

TEST_F(RelayListCommand, ErrorsChangeNoCache) {
  sign_in();
  auto r = timed_relay();
  const auto good = rc::cloud_test::signed_relay_cert("r-good", r->base_url(), cloud_.authority_seed_hex());
  cloud_.script(kListRoute, ScriptedReply::json(200, list_body(cloud_.authority_pubkey_hex(), {good})));
  ASSERT_EQ(ids_in(call("list_official_relay_nodes")), std::vector<std::string>{"r-good"});

  // A reply under another key: refused whole, even a certificate that would verify.
  const auto other = rc::cloud_test::signed_relay_cert("r-other", r->base_url(), rc::cloud_test::kOtherSeed);
  struct Case {
    ScriptedReply reply;
    std::string error_start;
  };
  const Case cases[] = {
      {ScriptedReply::json(200, list_body(std::string(test::cloud_keys::kOtherKey), {other, good})),
       "ERR cloud authority key mismatch for "},
      {ScriptedReply::json(503, R"({"error":"busy"})"), "ERR list official relay nodes status 503"},
      {ScriptedReply::json(200, R"({"nodes":[]})"), "ERR invalid official relay list: "},
  };
  for (const auto& c : cases) {
    cloud_.script(kListRoute, c.reply);
    const std::string answer = call("list_official_relay_nodes");
    EXPECT_TRUE(answer.starts_with(c.error_start)) << answer;
    EXPECT_EQ(cached_ids(*state_->cloud_caches, cloud_.base_url()), std::vector<std::string>{"r-good"}) << c.error_start;
  }
}

}  // namespace
}  // namespace tavo::test
