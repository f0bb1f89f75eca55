// The relay path's decisions against the test cloud, where no relay needs to answer: the
// self check, the need for a cloud session, the ticket checks that exclude a node without
// dialling it, the standby choice, the single attempt of a preferred node, and the texts
// that end the path at once. The cloud listens on 127.0.0.2, so it is not a cloud on this
// machine by its URL and the relay URLs of its tickets are judged. The road through a real
// relay to a real host is tested with the application's host (tests/app).
#include "remote/client/controller_context.hpp"
#include "remote/cloud/relay_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/raw_json.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_cert_fixture.hpp"
#include "remote/cloud/relay_session.hpp"
#include "remote/cloud/trusting_client.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/net_test_support.hpp"
#include "remote/net/relay_meter.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud {
namespace {

namespace pc = proto::cloud;
using test::ScriptedReply;

constexpr const char* kSessionRoute = "POST /v1/mesh/relay/session";

pc::RelaySessionTicket ticket(std::string sid, std::string relay_url, std::optional<std::string> node_id,
                              std::vector<pc::OfficialRelayNodeCert> standby = {}) {
  pc::RelaySessionTicket t;
  t.session_id = std::move(sid);
  t.target_device_id = "desk";
  t.relay_ws_url = std::move(relay_url);
  t.controller_token = "controller-token-" + t.session_id;
  t.host_token = "host-token-" + t.session_id;
  t.policy = *tavo::json::RawJson::parse(R"({"plan":"test"})");
  t.created_at_ms = 5;
  t.relay_node_id = std::move(node_id);
  t.standby_candidates.entries = std::move(standby);
  return t;
}

std::string text_at(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
}

ScriptedReply ticket_reply(const pc::RelaySessionTicket& t) { return ScriptedReply::json(200, pc::write_cloud_json(t)); }

test::TestCloudOptions away_cloud_options() {
  test::TestCloudOptions o;
  o.address = "127.0.0.2";
  o.dns_names = {};
  return o;
}

TEST(TerminalHostErrors, OnlyTheKnownMarkersEndAPath) {
  const struct {
    std::string text;
    bool terminal;
  } cases[] = {
      {"invalid_pin_or_token: 安全码错误", true},
      {"pin_or_token_required: 请输入被控端安全码或连接密码", true},
      {"host said unauthorized", true},
      {"host said Unauthorized", false},  // the markers are matched as written
      {"请输入正确的动态口令后重试", true},
      {"HOST_IDENTITY_MISMATCH: expected host desk, got other", true},
      {"cross_account host", true},
      {"relay connect failed: connection refused", false},
      {"WS_UPGRADE_TIMEOUT: no answer", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_host_auth_error(c.text), c.terminal) << c.text;
}

TEST(RelayTicketChecks, AwayCloudsNeedWssAndAGlobalRelay) {
  const struct {
    std::string cloud;
    std::string relay;
    std::optional<std::string> refused;
  } cases[] = {
      {"https://cloud.example.net", "wss://relay-1.example.net/v1/relay/s", std::nullopt},
      {"https://cloud.example.net", "WSS://relay-2.example.net/v1/relay/s", std::string(kRelayUrlNotWss)},
      {"https://cloud.example.net", " wss://relay-5.example.net/v1/relay/s", std::string(kRelayUrlNotWss)},
      {"https://cloud.example.net", "ws://relay-3.example.net/v1/relay/s", std::string(kRelayUrlNotWss)},
      {"https://cloud.example.net", "http://relay-4.example.net/v1/relay/s", std::string(kRelayUrlNotWss)},
      {"https://cloud.example.net", "wss://10.1.2.3/v1/relay/s", std::string(kBlockedRelayTarget)},
      {"https://cloud.example.net", "wss://127.0.0.1:9443/v1/relay/s", std::string(kBlockedRelayTarget)},
      {"https://cloud.example.net", "wss://relay.local/v1/relay/s", std::string(kBlockedRelayTarget)},
      // A cloud on this machine is a development cloud: its relays are its own business.
      {"https://127.0.0.1:8443", "ws://10.1.2.3/v1/relay/s", std::nullopt},
      {"http://localhost:8080/", "ws://127.0.0.1:9/v1/relay/s", std::nullopt},
  };
  int n = 0;
  net::NetCaches caches;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud + " " + c.relay);
    // Marks are kept by session too: each case has a session (and path) of its own.
    const std::string sid = "mark-" + std::to_string(++n);
    const auto t = ticket(sid, c.relay + sid, "n");
    EXPECT_EQ(refuse_unsafe_relay_ticket(caches, c.cloud, t), c.refused);
    // Only a relay that passed on an away cloud's word is marked as a public target.
    const bool marked =
        caches.public_relays.is_marked(pc::RelaySessionTicket::controller_ws_url(t), std::chrono::steady_clock::now());
    EXPECT_EQ(marked, !c.refused && c.cloud == "https://cloud.example.net");
  }
}

TEST(RelayTicketChecks, ErrorTextsLoseTheJoinUrlsAndTokens) {
  auto t = ticket("s9", "wss://relay.example.net/v1/relay/s9", "n");
  t.controller_token = "c&t+secret/9";
  const std::string url = pc::RelaySessionTicket::controller_ws_url(t);
  const std::string text = redact_ticket_urls("connect to " + url + " failed; raw c&t+secret/9; host " +
                                                  pc::RelaySessionTicket::host_ws_url(t),
                                              t);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find(t.host_token), std::string::npos) << text;
  EXPECT_NE(text.find("wss://relay.example.net/v1/relay/s9?role=***&token=***"), std::string::npos) << text;
}

class RelayPath : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    http_ = cloud_test::trusting_client(cloud_test::write_ca(dir_.path(), cloud_.ca_pem()));
    cloud_.add_account("ann@example.test", "pw-1", "Ann");
    token_ = cloud_.sign_in_device("ann@example.test", test::TestDevice{"phone", "Phone"}).access_token;
    caches_->official_relays.set_standby_starter(
        [this](std::string base, std::vector<pc::OfficialRelayNodeCert> verified) {
          for (const auto& c : verified) warmed_.push_back(base + " " + c.node_id);
        });
    meters_before_ = caches_->net->relay_meters.size();
  }

  RelayPathInputs inputs() {
    RelayPathInputs in;
    in.controller = std::make_shared<client::ControllerContext>();  // no host is reached
    in.caches = caches_;
    in.controller_device_id = "phone";
    in.controller_device_name = "Phone";
    in.controller_os = "ios";
    in.target_device_id = "desk";
    in.security_pin = "2468";
    in.cloud_client = CloudClient(cloud_.base_url(), http_, http_);
    in.access_token = token_;
    return in;
  }

  /// The session requests the cloud got, read back.
  std::vector<boost::json::object> asks() const {
    std::vector<boost::json::object> out;
    for (const auto& r : cloud_.requests_to(kSessionRoute)) out.push_back(boost::json::parse(r.body).as_object());
    return out;
  }

  pc::OfficialRelayNodeCert standby(std::string id) {
    return cloud_test::signed_relay_cert(std::move(id), "wss://standby.example.net", cloud_.authority_seed_hex());
  }

  test::TempDir dir_{"tavo-relay-path"};
  test::TestCloud cloud_{away_cloud_options()};
  cloud_test::ScopedTrustedClouds trusted_{{{cloud_.base_url(), cloud_.authority_pubkey_hex()}}};
  HttpClientHandle http_;
  const std::shared_ptr<CloudCaches> caches_ = std::make_shared<CloudCaches>();
  std::string token_;
  std::vector<std::string> warmed_;
  std::size_t meters_before_ = 0;
};

TEST_F(RelayPath, RefusesThisDeviceAndNeedsACloudSessionBeforeAnyRequest) {
  auto self = inputs();
  self.target_device_id = "  phone ";
  EXPECT_EQ(run(connect_via_relay_paths_probe(std::move(self))).error(), kSelfConnectionForbidden);

  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto in = inputs();
    in.access_token = token;
    EXPECT_EQ(run(connect_via_relay_paths_probe(in)).error(), kNoRelayRoute);
    // A self-hosted relay that fails without a cloud session: its own error, unchanged.
    in.self_hosted_relay = pc::SelfHostedRelayNode{};
    EXPECT_EQ(run(connect_via_relay_paths_probe(std::move(in))).error(),
              pc::validate_self_hosted_access_key(std::nullopt).error());
  }
  auto no_client = inputs();
  no_client.cloud_client.reset();
  EXPECT_EQ(run(connect_via_relay_paths_probe(std::move(no_client))).error(), kNoRelayRoute);
  auto no_caches = inputs();
  no_caches.caches.reset();
  no_caches.self_hosted_relay = pc::SelfHostedRelayNode{};
  EXPECT_EQ(run(connect_via_relay_paths_probe(std::move(no_caches))).error(), kNoCloudCaches);
  EXPECT_TRUE(cloud_.requests_to(kSessionRoute).empty());
}

TEST_F(RelayPath, PlainAndInternalRelaysAreExcludedWithoutDiallingAndTheStandbyIsPreferredNext) {
  // The cloud offers a plain relay, then an internal one, then the loopback one: none may
  // be dialled on an away cloud's word. Each ticket's standby goes into the next ask unless
  // it was excluded.
  cloud_.script(kSessionRoute,
                {ticket_reply(ticket("s1", "ws://relay-a.example.net/v1/relay/s1", "node-plain", {standby("node-b")})),
                 ticket_reply(ticket("s2", "wss://10.20.30.40/v1/relay/s2", "node-internal",
                                     {standby("node-plain"), standby("node-c")})),
                 ticket_reply(ticket("s3", "wss://127.0.0.1:1/v1/relay/s3", "node-loop"))});
  auto in = inputs();
  // The self-hosted path is tried first; its ordinary failure falls back to the cloud.
  in.self_hosted_relay = pc::SelfHostedRelayNode{};
  const auto got = run(connect_via_relay_paths_probe(std::move(in)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kBlockedRelayTarget);

  const auto sent = asks();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].contains("exclude_node_ids"));
  EXPECT_FALSE(sent[0].contains("preferred_relay_node_id"));
  EXPECT_EQ(boost::json::serialize(sent[1].at("exclude_node_ids")), R"(["node-plain"])");
  EXPECT_EQ(text_at(sent[1], "preferred_relay_node_id"), "node-b");
  EXPECT_EQ(boost::json::serialize(sent[2].at("exclude_node_ids")), R"(["node-plain","node-internal"])");
  EXPECT_EQ(text_at(sent[2], "preferred_relay_node_id"), "node-c");
  for (const auto& ask : sent) {
    EXPECT_EQ(text_at(ask, "target_device_id"), "desk");
    EXPECT_EQ(text_at(ask, "controller_device_id"), "phone");
  }
  // The standby candidates went to the warm-up, verified under this cloud's key.
  EXPECT_EQ(warmed_, (std::vector<std::string>{cloud_.base_url() + " node-b", cloud_.base_url() + " node-plain",
                                               cloud_.base_url() + " node-c"}));
  // Nothing was metered: no attempt got as far as dialling.
  for (const char* sid : {"s1", "s2", "s3"}) EXPECT_EQ(caches_->net->relay_meters.lookup(sid, "controller"), nullptr);
  EXPECT_EQ(caches_->net->relay_meters.size(), meters_before_);
}

TEST_F(RelayPath, APreferredNodeGetsOneAttemptABlankOneCountsAsNone) {
  const auto plain = ticket_reply(ticket("p1", "ws://relay-a.example.net/v1/relay/p1", "node-a"));
  cloud_.script(kSessionRoute, {plain, plain, plain});
  auto in = inputs();
  in.preferred_relay_node_id = "  node-a ";
  EXPECT_EQ(run(connect_via_relay_paths_probe(in)).error(), kRelayUrlNotWss);
  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(text_at(asks()[0], "preferred_relay_node_id"), "node-a");

  cloud_.clear_record();
  cloud_.clear_scripts();
  cloud_.script(kSessionRoute, {plain, plain, plain});
  in.preferred_relay_node_id = "   ";
  EXPECT_EQ(run(connect_via_relay_paths_probe(std::move(in))).error(), kRelayUrlNotWss);
  ASSERT_EQ(asks().size(), 3u);
  EXPECT_FALSE(asks()[0].contains("preferred_relay_node_id"));
}

TEST_F(RelayPath, RequestErrorsAndUnreadableTicketsEndThePathAtOnceLeavingNothing) {
  const struct {
    std::vector<ScriptedReply> replies;
    std::string want;  // a prefix
    std::size_t asks;
  } cases[] = {
      {{ScriptedReply::json(200, R"({"session_id":"x1"})")}, "invalid relay session ticket: ", 1},
      {{ScriptedReply::json(200, "not json")}, "invalid relay session ticket: ", 1},
      // The second ask fails: its error, not the first attempt's.
      {{ticket_reply(ticket("x2", "ws://relay-a.example.net/v1/relay/x2", "node-a")),
        ScriptedReply::json(409, R"({"error":"host is not currently connected to signaling gateway"})")},
       "target_offline_signaling: ",
       2},
      // A ticket without a node id cannot be failed over from.
      {{ticket_reply(ticket("x3", "wss://10.0.0.7/v1/relay/x3", std::nullopt))}, std::string(kBlockedRelayTarget), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    cloud_.clear_record();
    cloud_.script(kSessionRoute, c.replies);
    const auto got = run(connect_via_relay_paths_probe(inputs()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    EXPECT_EQ(asks().size(), c.asks);
    EXPECT_EQ(caches_->net->relay_meters.size(), meters_before_);
  }
}

}  // namespace
}  // namespace tavo::remote::cloud
