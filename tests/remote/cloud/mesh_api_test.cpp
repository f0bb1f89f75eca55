// The mesh directory, policy and relay calls against the test cloud: exact requests
// (targets byte for byte, headers, bodies), the error text tables, bounded node lists
// read entry by entry, relay certificates checked with the configured key only, and the
// self-hosted relay calls with the key in the header alone.

#include "remote/cloud/mesh_api.hpp"

#include <cctype>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "json/raw_json.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "remote/cloud/relay_receipts.hpp"
#include "remote/cloud/relay_session.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud {
namespace {

namespace pc = proto::cloud;
using namespace std::chrono_literals;
using test::ScriptedReply;

class MeshApi : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    const auto ca = dir_.path() / "ca.pem";
    test::put_file(ca, cloud_.ca_pem());
    auto s = cloud_http_client_settings(true);
    s.extra_ca_file = ca.string();
    http_ = *HttpClient::build(s);
    direct_ = *HttpClient::build(s);
    cloud_.add_account("ann@example.test", "pw-1", "Ann");
    login_ = cloud_.sign_in_device("ann@example.test", test::TestDevice{"desk 1/a+b=c", "Desk"});
    token_ = login_.access_token;
  }

  CloudClient client() const { return CloudClient(cloud_.base_url(), http_, direct_); }

  pc::OfficialRelayNodeCert cert(std::string id, std::string_view seed, std::uint64_t issued, std::uint64_t expires) {
    pc::OfficialRelayNodeCert c{id, "Relay " + id, "eu", "wss://relay.example.test/" + id,
                                std::string(64, 'a'), issued, expires, ""};
    EXPECT_TRUE(pc::OfficialRelayNodeCert::sign_with_secret_hex(c, seed));
    return c;
  }

  test::TempDir dir_{"tavo-mesh-api"};
  test::TestCloud cloud_;
  HttpClientHandle http_;
  HttpClientHandle direct_;
  pc::CloudLoginResponse login_;
  std::string token_;
};

TEST_F(MeshApi, NodeListFromTheCloudWithTheBearerToken) {
  const auto c = client();
  const auto list = run(list_nodes(c, token_));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0].device_id, "desk 1/a+b=c");
  const auto sent = cloud_.requests_to("GET /v1/mesh/nodes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/mesh/nodes");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token_);
}

TEST_F(MeshApi, NodeListTextTable) {
  const std::string unauthorized = R"({"error":"invalid access token"})";
  struct Case {
    ScriptedReply reply;
    std::string want;  // the whole text, or a prefix when `prefix`
    bool prefix = false;
  };
  // Cut after part of the head: a reply begun is never asked again.
  ScriptedReply cut = ScriptedReply::json(200, "[]");
  cut.close_after = 10;
  const Case cases[] = {
      {ScriptedReply::json(401, unauthorized), "list mesh nodes rejected (401 Unauthorized): " + unauthorized},
      {ScriptedReply::text(599, "plain body"), "list mesh nodes rejected (599 <unknown status code>): plain body"},
      {ScriptedReply::json(200, "{}"),
       "invalid mesh node list: error decoding response body for url (" + cloud_.base_url() + "/v1/mesh/nodes): ",
       true},
      {ScriptedReply::json(200, "[] []"), "invalid mesh node list: error decoding response body", true},
      {cut, "list mesh nodes failed: ", true},
  };
  const auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    cloud_.script("GET /v1/mesh/nodes", k.reply);
    const auto r = run(list_nodes(c, token_));
    ASSERT_FALSE(r);
    if (k.prefix) {
      EXPECT_TRUE(r.error().starts_with(k.want)) << r.error();
    } else {
      EXPECT_EQ(r.error(), k.want);
    }
  }
  cloud_.script("GET /v1/mesh/nodes", ScriptedReply::json(200, "[]"));
  const auto empty = run(list_nodes(c, token_));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->entries.empty());
}

TEST_F(MeshApi, AnUnknownNodeKindLeavesTheOtherEntries) {
  const auto c = client();
  const auto real = run(list_nodes(c, token_));
  ASSERT_TRUE(real);
  const std::string good = pc::write_mesh_node_summary(real->entries[0]);
  std::string odd = good;
  const auto kind = odd.find("\"node_kind\":\"");
  ASSERT_NE(kind, std::string::npos);
  odd.replace(kind, odd.find('"', kind + 13) - kind + 1, "\"node_kind\":\"quantum_toaster\"");
  cloud_.script("GET /v1/mesh/nodes", ScriptedReply::json(200, "[" + odd + "," + good + "]"));
  const auto list = run(list_nodes(c, token_));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0], real->entries[0]);
  ASSERT_EQ(list->skipped.size(), 1u);
  EXPECT_EQ(list->skipped[0].index, 0u);
}

TEST_F(MeshApi, ANodeListPastEightMiBIsRefused) {
  const auto c = client();
  const auto real = run(list_nodes(c, token_));
  ASSERT_TRUE(real);
  const std::string one = pc::write_mesh_node_summary(real->entries[0]);
  // Just under the bound reads; past it is the transport error.
  std::string body = "[";
  while (body.size() + one.size() + 2 < kNodeListMaxReplyBody) body += one + ",";
  body.back() = ']';
  cloud_.script("GET /v1/mesh/nodes", ScriptedReply::json(200, body));
  const auto big = run(list_nodes(c, token_));
  ASSERT_TRUE(big) << big.error().substr(0, 200);
  EXPECT_GT(big->entries.size(), 1000u);
  body.back() = ',';
  body += one + "]";
  cloud_.script("GET /v1/mesh/nodes", ScriptedReply::json(200, body));
  const auto refused = run(list_nodes(c, token_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("list mesh nodes failed: ")) << refused.error();
  EXPECT_NE(refused.error().find("body limit exceeded"), std::string::npos) << refused.error();
}

TEST_F(MeshApi, PolicyRefreshPercentEncodesTheDeviceId) {
  const auto c = client();
  const auto policy = run(refresh_policy(c, token_, "desk 1/a+b=c"));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->lease.device_id, "desk 1/a+b=c");
  const auto sent = cloud_.requests_to("GET /v1/mesh/policy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/mesh/policy?device_id=desk%201%2Fa%2Bb%3Dc");

  cloud_.script("GET /v1/mesh/policy", ScriptedReply::json(503, R"({"error":"busy"})"));
  EXPECT_EQ(run(refresh_policy(c, token_, "x")).error(),
            R"(cloud policy refresh rejected (503 Service Unavailable): {"error":"busy"})");
  cloud_.script("GET /v1/mesh/policy", ScriptedReply::json(200, R"({"user_id":"u"})"));
  const auto bad = run(refresh_policy(c, token_, "x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid cloud policy JSON: error decoding response body for url (")) << bad.error();
  // The device id is a query value: it shows redacted in the text.
  EXPECT_EQ(bad.error().find("device_id=x"), std::string::npos) << bad.error();
}

TEST_F(MeshApi, OfficialRelaysKeepOnlyCertificatesOfTheConfiguredKey) {
  const std::uint64_t now = 1'700'000'000'000;
  const std::string other_seed(64, '7');
  const auto body_naming = [&](const std::string& key) {
    std::string body = R"({"authority_pubkey_hex":")" + key + R"(","nodes":[)";
    body += pc::write_cloud_json(cert("good", cloud_.authority_seed_hex(), now - 10, now + 10)) + ",";
    body += pc::write_cloud_json(cert("foreign", other_seed, now - 10, now + 10)) + ",";
    body += pc::write_cloud_json(cert("expired", cloud_.authority_seed_hex(), now - 10, now)) + ",";
    body += R"({"node_id":"broken"}]})";
    return body;
  };
  const auto c = client();
  // The reply names the configured key (in other letter case): the verifying entries stay.
  std::string upper_key = cloud_.authority_pubkey_hex();
  for (char& ch : upper_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cloud_.script("GET /v1/mesh/relay/nodes", ScriptedReply::json(200, body_naming(upper_key)));
  const auto kept = run(list_official_relay_nodes_with(c, token_, cloud_.authority_pubkey_hex(), now));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].node_id, "good");
  // A reply naming another key is refused whole, even its entries that would verify.
  const std::string body = body_naming(std::string(64, 'b'));
  cloud_.script("GET /v1/mesh/relay/nodes", ScriptedReply::json(200, body));
  const auto mismatch = run(list_official_relay_nodes_with(c, token_, cloud_.authority_pubkey_hex(), now));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("cloud authority key mismatch for ")) << mismatch.error();
  // Without a configured key nothing is trusted, whatever key the reply names.
  cloud_.script("GET /v1/mesh/relay/nodes", ScriptedReply::json(200, body));
  const auto none = run(list_official_relay_nodes_with(c, token_, std::nullopt, now));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  cloud_.script("GET /v1/mesh/relay/nodes", ScriptedReply::json(500, R"({"error":"x"})"));
  EXPECT_EQ(run(list_official_relay_nodes_with(c, token_, std::nullopt, now)).error(),
            "list official relay nodes status 500 Internal Server Error");
}

TEST_F(MeshApi, RelaySessionRetriesA503TwiceWithGrowingPauses) {
  std::vector<std::chrono::milliseconds> waits;
  const RetryWait wait = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    waits.push_back(d);
    co_return;
  };
  pc::RelaySessionTicket ticket{"s1", "desk", "wss://relay.example.test/r", "ct", "ht", {}, 5, std::nullopt, false, {}};
  ticket.policy = *::tavo::json::RawJson::parse("{}");
  const auto c = client();
  RelaySessionAsk ask{"desk", std::string("  me  "), std::string("   "), std::nullopt, std::nullopt, {}, {}};
  cloud_.script("POST /v1/mesh/relay/session", {ScriptedReply::json(503, "{}"), ScriptedReply::json(503, "{}"),
                                                ScriptedReply::json(200, pc::write_cloud_json(ticket))});
  const auto got = run(open_relay_session_smart_with_controller(c, token_, ask, wait));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->session_id, "s1");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{750ms, 1500ms}));
  const auto sent = cloud_.requests_to("POST /v1/mesh/relay/session");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"target_device_id":"desk","controller_device_id":"me","official_only":false,"require_wss":false})");

  // The official-relays-only switch goes out with the next request.
  set_prefer_official_relay_only(true);
  cloud_.clear_record();
  cloud_.script("POST /v1/mesh/relay/session", ScriptedReply::json(200, pc::write_cloud_json(ticket)));
  EXPECT_TRUE(run(open_relay_session_smart_with_controller(c, token_, ask, wait)));
  set_prefer_official_relay_only(false);
  EXPECT_EQ(cloud_.requests_to("POST /v1/mesh/relay/session").at(0).body,
            R"({"target_device_id":"desk","controller_device_id":"me","official_only":true,"require_wss":false})");

  const struct {
    std::vector<ScriptedReply> replies;
    std::string want;
  } cases[] = {
      {{ScriptedReply::json(503, R"({"error":"full"})"), ScriptedReply::json(503, R"({"error":"full"})"),
        ScriptedReply::json(503, R"({"error":"full"})")},
       "open relay session rejected (503 Service Unavailable): full"},
      {{ScriptedReply::json(409, R"({"error":"target_hosting_disabled"})")},
       "target_hosting_disabled: 目标被控设备尚未开启「允许本机被控」，请在被控设备的安全中心开启被控开关后重试"},
      {{ScriptedReply::json(409, R"({"error":"host is not currently connected to signaling gateway"})")},
       "target_offline_signaling: 目标被控设备当前未连接云端信令网关（可能已休眠、断网或退出客户端），请确认被控端在线后重试"},
  };
  for (const auto& k : cases) {
    cloud_.script("POST /v1/mesh/relay/session", k.replies);
    EXPECT_EQ(run(open_relay_session_smart_with_controller(c, token_, ask, wait)).error(), k.want);
  }
}

TEST_F(MeshApi, RegisterResolveAndReceiptRequests) {
  const auto c = client();
  pc::MeshDeviceRegistration reg;
  reg.device_id = "phone-1";
  reg.display_name = "Phone";
  reg.os_platform = "ios";
  reg.public_key_hex = std::string(64, 'c');
  const auto node = run(register_mesh_device_http(c, token_, reg));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->device_id, "phone-1");
  EXPECT_EQ(cloud_.requests_to("POST /v1/mesh/devices/register").at(0).body, pc::write_mesh_device_registration(reg));

  cloud_.script("POST /v1/mesh/peers/resolve", ScriptedReply::json(404, R"({"error":"no such peer"})"));
  const auto unknown = run(resolve_mesh_peer(c, token_, "  123 456 789 "));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "no such peer");
  EXPECT_EQ(unknown.error().kind, PeerResolveFailure::not_found);
  EXPECT_EQ(cloud_.requests_to("POST /v1/mesh/peers/resolve").at(0).body, R"({"peer_code":"123 456 789"})");

  cloud_.script("POST /v1/relay/client-receipt", ScriptedReply::json(204, ""));
  EXPECT_TRUE(run(report_relay_traffic_receipt(c, token_, {"s1", "controller", 10, 20, true})));
  EXPECT_EQ(cloud_.requests_to("POST /v1/relay/client-receipt").at(0).body,
            R"({"session_id":"s1","role":"controller","tx_bytes":10,"rx_bytes":20,"closed":true})");
  EXPECT_EQ(session_telemetry_json({"s", "c", "n", "o", "t", "relay", "end", 7}),
            R"({"controllerDeviceId":"c","controllerDeviceName":"n","controllerOs":"o","durationSecs":7,)"
            R"("event":"end","peerKind":"relay","sessionId":"s","targetDeviceId":"t"})");
}

TEST_F(MeshApi, ControllerReceiptsWhileTheSessionCarriesTrafficThenAClosedOne) {
  const std::string route = "POST /v1/relay/client-receipt";
  const auto receipt = [](std::uint64_t tx, std::uint64_t rx, bool closed) {
    return R"({"session_id":"rs-1","role":"controller","tx_bytes":)" + std::to_string(tx) + R"(,"rx_bytes":)" +
           std::to_string(rx) + R"(,"closed":)" + (closed ? "true" : "false") + "}";
  };
  // A refused receipt changes nothing: the next one comes a period later.
  cloud_.script(route, {ScriptedReply::json(403, R"({"error":"denied"})"), ScriptedReply::json(204, "")});
  // The reporter to its end (it answers nothing).
  const auto ends = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto caches = std::make_shared<net::NetCaches>();
  const auto report = [this, ends, caches](std::string sid, std::shared_ptr<net::RelayByteMeter> m,
                                           std::chrono::milliseconds period) -> boost::asio::awaitable<int> {
    co_await run_controller_relay_receipt_reporter(caches, client(), token_, std::move(sid), std::move(m), period,
                                                   ends);
    co_return 0;
  };
  auto meter = caches->relay_meters.get_or_create("rs-1", "controller");
  meter->active_streams = 1;
  auto reporter = std::async(std::launch::async, [&] { run(report("rs-1", meter, 40ms)); });
  // No bytes yet: nothing is sent, period after period.
  for (int i = 0; i < 1000 && ends->load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ends->load(), 3u);
  EXPECT_TRUE(cloud_.requests_to(route).empty());
  meter->tx_bytes = 10;
  meter->rx_bytes = 20;
  for (int i = 0; i < 500 && cloud_.requests_to(route).size() < 2; ++i) std::this_thread::sleep_for(20ms);
  meter->tx_bytes = 30;
  meter->active_streams = 0;
  ASSERT_EQ(reporter.wait_for(20s), std::future_status::ready);
  const auto sent = cloud_.requests_to(route);
  ASSERT_GE(sent.size(), 3u);
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].body == receipt(10, 20, false) || sent[i].body == receipt(30, 20, false)) << sent[i].body;
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer " + token_);
  }
  EXPECT_EQ(sent.back().body, receipt(30, 20, true));
  EXPECT_EQ(caches->relay_meters.lookup("rs-1", "controller"), nullptr);

  // A session gone before the first tick, without a byte: only the closed receipt.
  auto quiet = caches->relay_meters.get_or_create("rs-2", "controller");
  run(report("rs-2", quiet, 10ms));
  const auto last = cloud_.requests_to(route);
  ASSERT_EQ(last.size(), sent.size() + 1);
  EXPECT_EQ(last.back().body, R"({"session_id":"rs-2","role":"controller","tx_bytes":0,"rx_bytes":0,"closed":true})");
}

TEST_F(MeshApi, SelfHostedCallsCarryTheKeyOnlyInTheHeader) {
  const std::string relay = "wss://" + cloud_.base_url().substr(8);
  const std::string key = "k3y+/= 0123456789";
  cloud_.script("GET /v1/self-hosted/peers", {ScriptedReply::json(200, R"({"peers":[]})"),
                                              ScriptedReply::json(401, "{}"), ScriptedReply::json(429, "{}"),
                                              ScriptedReply::json(200, "not json")});
  const auto peers = run(list_private_node_peers(*http_, relay, key));
  ASSERT_TRUE(peers) << peers.error();
  EXPECT_EQ(run(list_private_node_peers(*http_, relay, key)).error(), std::string(kSelfHostedKeyRefused));
  EXPECT_EQ(run(test_private_node_connection(*http_, relay, key)).error(), std::string(kSelfHostedRateLimited));
  const auto bad = run(list_private_node_peers(*http_, relay, key));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid self-hosted peers payload: error decoding response body")) << bad.error();
  for (const auto& r : cloud_.requests_to("GET /v1/self-hosted/peers")) {
    EXPECT_EQ(r.target, "/v1/self-hosted/peers");
    EXPECT_EQ(r.header("x-tavo-relay-key"), key);
  }
  cloud_.script("POST /v1/self-hosted/announce", ScriptedReply::json(200, "{}"));
  run([&]() -> boost::asio::awaitable<int> {
    co_await announce_self_hosted_peer(*http_, relay, key, pc::SelfHostedPeerAnnounce{});
    co_return 0;
  }());
  const auto announced = cloud_.requests_to("POST /v1/self-hosted/announce");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].target, "/v1/self-hosted/announce");
  EXPECT_EQ(announced[0].header("x-tavo-relay-key"), key);
}

TEST_F(MeshApi, RelayKeyCheckReadsOnlyASuccessfulReply) {
  const std::string base = cloud_.base_url() + "/";
  cloud_.script("GET /v1/rendezvous/whoami",
                {ScriptedReply::json(200, R"({"server_pubkey_hex":" ABcd "})"),
                 ScriptedReply::json(403, R"({"node_pubkey_hex":"ee"})"), ScriptedReply::json(200, "[1,")});
  EXPECT_EQ(run(fetch_self_hosted_relay_pubkey(*http_, base, std::string("  key-1234  "))).value(), "abcd");
  EXPECT_EQ(cloud_.requests_to("GET /v1/rendezvous/whoami").at(0).header("x-tavo-relay-key"), "key-1234");
  EXPECT_EQ(run(fetch_self_hosted_relay_pubkey(*http_, base, std::nullopt)).error(),
            "self-hosted relay pubkey check failed: HTTP 403 Forbidden");
  EXPECT_TRUE(run(fetch_self_hosted_relay_pubkey(*http_, base, std::nullopt))
                  .error()
                  .starts_with("error decoding response body for url ("));
  EXPECT_EQ(cloud_.requests_to("GET /v1/rendezvous/whoami").at(1).header_count("x-tavo-relay-key"), 0u);
}

TEST_F(MeshApi, RoundTripProbeFallsBackToHealthzOnlyAfterA404) {
  const std::string relay = "wss://" + cloud_.base_url().substr(8) + "/";
  // A kept-alive connection first, so the short bound of each probe covers no handshake.
  ASSERT_TRUE(run(http_->send(get_request(cloud_.base_url() + "/v1/mesh/authority-pubkey"))));
  cloud_.script("GET /v1/diag/ping", ScriptedReply::json(404, "{}"));
  cloud_.script("GET /healthz", ScriptedReply::text(200, "ok"));
  EXPECT_TRUE(run(measure_relay_rtt_ms(*http_, relay)).has_value());
  EXPECT_TRUE(cloud_.requests_to("GET /v1/diag/ping").at(0).target.starts_with("/v1/diag/ping?ts="));
  cloud_.script("GET /v1/diag/ping", ScriptedReply::json(500, "{}"));
  EXPECT_FALSE(run(measure_relay_rtt_ms(*http_, relay)).has_value());
  EXPECT_EQ(cloud_.requests_to("GET /healthz").size(), 1u);
  // An https:// relay address is asked as it is.
  cloud_.script("GET /v1/diag/ping", ScriptedReply::json(200, "{}"));
  EXPECT_TRUE(run(measure_relay_rtt_ms(*http_, cloud_.base_url())).has_value());
}

}  // namespace
}  // namespace tavo::remote::cloud
