// The official relay certificate cache and the standby warm-up: only certificates that
// verify under the key configured for their own cloud are kept, each cloud's entry is its
// own, ages are judged on an injected clock (a cached certificate admits its host for
// 600 s and not after), the official relay list of the test cloud lands in the cache, and
// the warm-up probes only certified relays (a listener records who was asked), at most
// once in 90 s per cloud while one answered.

#include "remote/cloud/official_relay_certs.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "recording_listener.hpp"
#include "relay_cert_fixture.hpp"

namespace tavo::remote::cloud {
namespace {

namespace pc = proto::cloud;
namespace keys = test::cloud_keys;
using namespace std::chrono_literals;
using cloud_test::RecordingListener;

constexpr std::string_view kCertCloudA = "https://cloud-a.example.test";
constexpr std::string_view kCertCloudB = "https://cloud-b.example.test";
constexpr std::string_view kCertKeylessCloud = "https://cloud-n.example.test";
pc::OfficialRelayNodeCert relay_cert(std::string id, std::string ws_url, std::string_view seed = keys::kAuthoritySeed,
                                     bool expired = false) {
  return cloud_test::signed_relay_cert(std::move(id), std::move(ws_url), seed,
                                       expired ? cloud_test::Validity::expired : cloud_test::Validity::now);
}

std::vector<std::string> ids(const std::vector<pc::OfficialRelayNodeCert>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.node_id);
  return out;
}

/// Cloud A trusts the authority key, cloud B the other key, cloud N none; the cache's
/// clock is `now_`, moved by the tests.
class OfficialRelayCerts : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    relays_.set_clock([this] { return now_; });
    http_ = *HttpClient::build(cloud_http_client_settings(true));
  }

  /// A relay URL of a loopback listener, whose round-trip probe the listener records.
  static std::string relay_url_of(const RecordingListener& l) {
    return "ws://127.0.0.1:" + std::to_string(l.port());
  }

  void warm(std::string_view base, std::vector<pc::OfficialRelayNodeCert> certs) {
    // A window far longer than a loopback answer takes: the warm-up ends when every probe did.
    run([](OfficialRelayCache& cache, HttpClientHandle http, std::string b,
           std::vector<pc::OfficialRelayNodeCert> c) -> boost::asio::awaitable<bool> {
      co_await warmup_nearest_official_relay_nodes_with(cache, std::move(http), std::move(b), std::move(c), 30s);
      co_return true;
    }(relays_, http_, std::string(base), std::move(certs)));
  }

  cloud_test::ScopedTrustedClouds clouds_{{{std::string(kCertCloudA), std::string(keys::kAuthorityKey)},
                                           {std::string(kCertCloudB), std::string(keys::kOtherKey)}}};
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  HttpClientHandle http_;
  // Shared: a real standby warm-up holds them and may outlive the test.
  const std::shared_ptr<CloudCaches> caches_ = std::make_shared<CloudCaches>();
  OfficialRelayCache& relays_ = caches_->official_relays;
};

TEST_F(OfficialRelayCerts, OnlyCertificatesVerifyingUnderTheCloudsConfiguredKeyAreKept) {
  const std::vector<pc::OfficialRelayNodeCert> offered = {
      relay_cert("good", "wss://r1.example.test/v1/relay"),
      relay_cert("foreign", "wss://r2.example.test/v1/relay", cloud_test::kOtherSeed),
      relay_cert("expired", "wss://r3.example.test/v1/relay", keys::kAuthoritySeed, true),
      [] {
        auto c = relay_cert("altered", "wss://r4.example.test/v1/relay");
        c.ws_url = "wss://r5.example.test/v1/relay";
        return c;
      }(),
  };
  relays_.store(kCertCloudA, offered);
  auto kept = relays_.certs(kCertCloudA, kRelayOpenCertMaxAge);
  ASSERT_TRUE(kept);
  EXPECT_EQ(ids(*kept), std::vector<std::string>{"good"});
  // The base URL as written around it finds the same entry.
  EXPECT_TRUE(relays_.certs("  https://cloud-a.example.test//  ", kRelayOpenCertMaxAge));

  // A list of which nothing verifies leaves the entry as it was.
  const pc::OfficialRelayNodeCert foreign_only[] = {offered[1], offered[2]};
  relays_.store(kCertCloudA, foreign_only);
  EXPECT_EQ(ids(relays_.certs(kCertCloudA, kRelayOpenCertMaxAge).value()),
            std::vector<std::string>{"good"});

  // A cloud without a configured key keeps nothing at all.
  relays_.store(kCertKeylessCloud, offered);
  EXPECT_FALSE(relays_.certs(kCertKeylessCloud, kRelayOpenCertMaxAge));

  relays_.clear();
  EXPECT_FALSE(relays_.certs(kCertCloudA, kRelayOpenCertMaxAge));
}

TEST_F(OfficialRelayCerts, ASecondCloudsStoreDoesNotInheritTheFirstsKey) {
  const std::vector<pc::OfficialRelayNodeCert> signed_by_a = {relay_cert("a1", "wss://r1.example.test/v1/relay")};
  relays_.store(kCertCloudA, signed_by_a);
  // Cloud B's own key is another: certificates of A's authority do not verify for B.
  relays_.store(kCertCloudB, signed_by_a);
  EXPECT_FALSE(relays_.certs(kCertCloudB, kRelayOpenCertMaxAge));
  EXPECT_FALSE(is_relay_open_target_allowed(*caches_, kCertCloudB, "wss://r1.example.test/v1/relay/s1", false,
                                          std::nullopt, false));
  // B's own certificates are kept beside A's entry, which stays.
  const std::vector<pc::OfficialRelayNodeCert> signed_by_b = {
      relay_cert("b1", "wss://r2.example.test/v1/relay", cloud_test::kOtherSeed)};
  relays_.store(kCertCloudB, signed_by_b);
  EXPECT_EQ(ids(relays_.certs(kCertCloudB, kRelayOpenCertMaxAge).value()),
            std::vector<std::string>{"b1"});
  EXPECT_EQ(ids(relays_.certs(kCertCloudA, kRelayOpenCertMaxAge).value()),
            std::vector<std::string>{"a1"});
  EXPECT_TRUE(is_relay_open_target_allowed(*caches_, kCertCloudB, "wss://r2.example.test/v1/relay/s1", false,
                                         std::nullopt, false));
  EXPECT_FALSE(is_relay_open_target_allowed(*caches_, kCertCloudA, "wss://r2.example.test/v1/relay/s1", false,
                                          std::nullopt, false));

  // When A's configured key changes, what verified under the old one is no longer served.
  auto t = cloud_trust_settings();
  t.clouds[0].authority_pubkey_hex = std::string(keys::kOtherKey);
  set_cloud_trust_settings(t);
  EXPECT_FALSE(relays_.certs(kCertCloudA, kRelayOpenCertMaxAge));
  EXPECT_FALSE(is_relay_open_target_allowed(*caches_, kCertCloudA, "wss://r1.example.test/v1/relay/s1", false,
                                          std::nullopt, false));
}

TEST_F(OfficialRelayCerts, ACachedCertificateAdmitsItsHostFor600SecondsAndNotAfter) {
  const std::string relay = "wss://r1.example.test/v1/relay/s1";
  const std::vector<pc::OfficialRelayNodeCert> certs = {relay_cert("a1", "wss://r1.example.test/v1/relay")};
  relays_.store(kCertCloudA, certs);
  const auto stored = now_;
  const struct {
    std::chrono::milliseconds age;
    bool open_admitted;  // relay opens: under 600 s
    bool probe_served;   // round-trip probes: under 300 s
  } cases[] = {
      {0ms, true, true},
      {299'900ms, true, true},
      {300'000ms, true, false},
      {599'900ms, true, false},
      {600'000ms, false, false},
      {3'600'000ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    now_ = stored + c.age;
    EXPECT_EQ(is_relay_open_target_allowed(*caches_, kCertCloudA, relay, false, std::nullopt, false), c.open_admitted);
    EXPECT_EQ(relays_.certs(kCertCloudA, kRelayProbeCertMaxAge).has_value(), c.probe_served);
  }
  // A fresh store starts the age again.
  relays_.store(kCertCloudA, certs);
  EXPECT_TRUE(is_relay_open_target_allowed(*caches_, kCertCloudA, relay, false, std::nullopt, false));
}

TEST_F(OfficialRelayCerts, TheOfficialRelayListOfTheCloudLandsInTheCache) {
  test::TempDir dir{"tavo-relay-certs"};
  test::TestCloud cloud;
  test::put_file(dir.path() / "ca.pem", cloud.ca_pem());
  auto settings = cloud_http_client_settings(true);
  settings.extra_ca_file = (dir.path() / "ca.pem").string();
  auto https = *HttpClient::build(settings);
  auto t = cloud_trust_settings();
  t.clouds.push_back({cloud.base_url(), cloud.authority_pubkey_hex()});
  set_cloud_trust_settings(t);
  cloud.add_account("ann@example.test", "pw-1", "Ann");
  const auto login = cloud.sign_in_device("ann@example.test", test::TestDevice{"desk-1", "Desk"});

  std::string body = R"({"authority_pubkey_hex":")" + cloud.authority_pubkey_hex() + R"(","nodes":[)";
  body += pc::write_cloud_json(relay_cert("good", "wss://r1.example.test/v1/relay", cloud.authority_seed_hex())) + ",";
  body += pc::write_cloud_json(relay_cert("foreign", "wss://r2.example.test/v1/relay", cloud_test::kOtherSeed)) + "]}";
  cloud.script("GET /v1/mesh/relay/nodes", test::ScriptedReply::json(200, body));
  const CloudClient client(cloud.base_url(), https, https);
  const auto listed = run(list_official_relay_nodes(relays_, client, login.access_token));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(ids(*listed), std::vector<std::string>{"good"});
  EXPECT_EQ(ids(relays_.certs(cloud.base_url(), kRelayOpenCertMaxAge).value()),
            std::vector<std::string>{"good"});
  EXPECT_TRUE(is_relay_open_target_allowed(*caches_, cloud.base_url(), "wss://r1.example.test/v1/relay/s9", false,
                                         std::nullopt, false));
  EXPECT_FALSE(is_relay_open_target_allowed(*caches_, cloud.base_url(), "wss://r2.example.test/v1/relay/s9", false,
                                          std::nullopt, false));
}

// ---- the warm-up -----------------------------------------------------------------------

TEST_F(OfficialRelayCerts, AWarmupThatGotAnAnswerHoldsFurtherOnesFor90Seconds) {
  RecordingListener relay("127.0.0.1", RecordingListener::http_ok);
  ASSERT_TRUE(relay.ok());
  const std::vector<pc::OfficialRelayNodeCert> certs = {relay_cert("a1", relay_url_of(relay))};
  const auto start = now_;
  const struct {
    std::chrono::seconds since_first;
    bool probes;
  } steps[] = {{0s, true}, {30s, false}, {89s, false}, {90s, true}, {179s, false}, {180s, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.since_first.count());
    now_ = start + s.since_first;
    const auto before = relay.requests().size();
    warm(kCertCloudA, certs);
    EXPECT_EQ(relay.requests().size() > before, s.probes);
  }
  EXPECT_TRUE(relay.requests().at(0).starts_with("GET /v1/diag/ping?ts=")) << relay.requests().at(0);
  // The gate is the cloud's: another cloud's warm-up measures, and leaves this one's gate.
  RecordingListener other("127.0.0.1", RecordingListener::http_ok);
  warm(kCertCloudB, {relay_cert("b1", relay_url_of(other), cloud_test::kOtherSeed)});
  EXPECT_FALSE(other.requests().empty());
  const auto before = relay.requests().size();
  warm(kCertCloudA, certs);
  EXPECT_EQ(relay.requests().size(), before);
}

TEST_F(OfficialRelayCerts, AWarmupWithoutAnAnswerRecordsNothing) {
  const net::net_test::RefusingPort refusing;
  const std::string closed = "ws://127.0.0.1:" + std::to_string(refusing.port());
  warm(kCertCloudA, {relay_cert("gone", closed)});
  RecordingListener relay("127.0.0.1", RecordingListener::http_ok);
  warm(kCertCloudA, {relay_cert("a1", relay_url_of(relay))});
  EXPECT_FALSE(relay.requests().empty());
  // The network changed: the record is forgotten and the next warm-up measures again.
  const auto before = relay.requests().size();
  relays_.clear();
  warm(kCertCloudA, {relay_cert("a1", relay_url_of(relay))});
  EXPECT_GT(relay.requests().size(), before);
}

TEST_F(OfficialRelayCerts, TheWarmupRecordsTheFastestRelayAndAnEmptyListOnlyItsTime) {
  // The slow relay answers once the quick one's probe has read its answer and gone, so the
  // quick one was measured first whatever the machine's load, still inside a measurement's
  // bound.
  RecordingListener quick("127.0.0.1", RecordingListener::http_ok);
  const auto started = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> slow_answered_ms{-1};
  RecordingListener slow("127.0.0.1", [&](const std::string& head) {
    (void)quick.wait_for_peers_gone(1, 20s);
    slow_answered_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count();
    return RecordingListener::http_ok(head);
  });
  ASSERT_TRUE(slow.ok() && quick.ok());
  warm(kCertCloudA, {relay_cert("slow", relay_url_of(slow)), relay_cert("quick", relay_url_of(quick)),
                     relay_cert("foreign", relay_url_of(quick), cloud_test::kOtherSeed)});
  // Written with trailing slashes, the cloud is the same one.
  const auto nearest = relays_.nearest(std::string(kCertCloudA) + "//");
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->relay.node_id, "quick");
  // The quick one's time, taken before the slow one answered.
  EXPECT_LE(static_cast<std::int64_t>(nearest->rtt_ms), slow_answered_ms.load());
  EXPECT_EQ(nearest->measured_at, now_);
  EXPECT_FALSE(relays_.empty_warmup(kCertCloudA));

  // A list with nothing to measure records when that was and keeps the nearest relay.
  now_ += 5s;
  warm(kCertCloudA, {});
  EXPECT_EQ(relays_.empty_warmup(kCertCloudA), now_);
  EXPECT_EQ(relays_.nearest(kCertCloudA)->relay.node_id, "quick");
  // Nor does a measurement that finds no relay answering replace it.
  now_ += 90s;
  const net::net_test::RefusingPort refusing;
  const std::string closed = "ws://127.0.0.1:" + std::to_string(refusing.port());
  warm(kCertCloudA, {relay_cert("gone", closed)});
  EXPECT_EQ(relays_.nearest(kCertCloudA)->relay.node_id, "quick");

  relays_.clear();
  EXPECT_FALSE(relays_.nearest(kCertCloudA));
  EXPECT_FALSE(relays_.empty_warmup(kCertCloudA));
}

TEST_F(OfficialRelayCerts, UnverifiedCandidatesAreNeverProbed) {
  RecordingListener certified("127.0.0.1", RecordingListener::http_ok);
  RecordingListener foreign("127.0.0.1", RecordingListener::http_ok);
  RecordingListener expired("127.0.0.1", RecordingListener::http_ok);
  ASSERT_TRUE(certified.ok() && foreign.ok() && expired.ok());
  const std::vector<pc::OfficialRelayNodeCert> candidates = {
      relay_cert("foreign", relay_url_of(foreign), cloud_test::kOtherSeed),
      relay_cert("expired", relay_url_of(expired), keys::kAuthoritySeed, true),
      relay_cert("certified", relay_url_of(certified)),
  };
  // The warm-up waits for every probe it started, so what was not asked by now never is.
  warm(kCertCloudA, candidates);
  EXPECT_FALSE(certified.requests().empty());
  EXPECT_TRUE(foreign.requests().empty());
  EXPECT_TRUE(expired.requests().empty());
  // A cloud without a configured key has no certified relay to probe.
  relays_.clear();
  warm(kCertKeylessCloud, {relay_cert("x", relay_url_of(foreign))});
  EXPECT_TRUE(foreign.requests().empty());
}

TEST_F(OfficialRelayCerts, StandbyCandidatesStartAWarmupOfTheVerifiedOnes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  relays_.set_standby_starter([&](std::string base, std::vector<pc::OfficialRelayNodeCert> verified) {
    started.emplace_back(std::move(base), ids(verified));
  });
  const auto good = relay_cert("good", "wss://r1.example.test/v1/relay");
  const auto foreign = relay_cert("foreign", "wss://r2.example.test/v1/relay", cloud_test::kOtherSeed);
  cache_standby_official_relay_candidates(caches_, std::string(kCertCloudA), {});
  cache_standby_official_relay_candidates(caches_, std::string(kCertCloudA), {foreign});
  cache_standby_official_relay_candidates(caches_, std::string(kCertKeylessCloud), {good});
  EXPECT_TRUE(started.empty());
  cache_standby_official_relay_candidates(caches_, " https://cloud-a.example.test/ ", {foreign, good});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, kCertCloudA);
  EXPECT_EQ(started[0].second, std::vector<std::string>{"good"});

  // The real start: a background task probes the certified candidate. It may outlive
  // the test's body, so it gets the real clock rather than this fixture's, and it runs on
  // the fixture's runtime, whose end ends it (on a thread of its own it could still hold
  // its connections when the process exits).
  relays_.set_standby_starter({});
  relays_.set_clock({});
  RecordingListener relay("127.0.0.1", RecordingListener::http_ok);
  {
    Runtime::Enter on_the_fixtures_runtime(rt_.get());
    cache_standby_official_relay_candidates(caches_, std::string(kCertCloudA), {relay_cert("a1", relay_url_of(relay))});
  }
  EXPECT_TRUE(relay.wait_for_request(30s));
}

}  // namespace
}  // namespace tavo::remote::cloud
