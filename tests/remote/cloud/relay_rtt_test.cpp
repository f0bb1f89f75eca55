// Round-trip tables against real test relays (wss, the diagnostic paths, the UDP edge echo,
// scripted delays per node): one relay's measurement and its "/healthz" fallback, the UDP
// echo, a full table ordered by measured time, the fast probe ending at two fast nodes, a
// node measured both ways listed once with the smaller time, and the reuse windows of the
// stored table on an injected clock.

#include "remote/cloud/relay_rtt.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>


#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/agent_test_support.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/test_cloud.hpp"
#include "support/test_relay/test_relay.hpp"
#include "relay_cert_fixture.hpp"
#include "trusting_client.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
namespace keys = test::cloud_keys;
using namespace std::chrono_literals;
using agent_test::eventually;

constexpr std::string_view kRttCloud = "https://cloud-rtt.example.test";

std::shared_ptr<const test::TestCa> relay_ca() {
  static const auto ca = std::make_shared<const test::TestCa>("TaVo Test Round Trip Root");
  return ca;
}

/// A test relay with scripted diagnostic answers.
std::unique_ptr<test::TestRelay> relay(std::chrono::milliseconds delay, bool udp_echo = false,
                                       unsigned ping = 200, unsigned healthz = 200) {
  test::TestRelayOptions o;
  o.ca = relay_ca();
  o.diag_delay = delay;
  o.udp_echo = udp_echo;
  o.ping_status = ping;
  o.healthz_status = healthz;
  return std::make_unique<test::TestRelay>(std::move(o));
}

std::vector<std::string> node_ids(const RelayRttTable& table) {
  std::vector<std::string> out;
  for (const auto& p : table) out.push_back(p.node_id);
  return out;
}

class RelayRtt : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    http_ = cloud_test::trusting_client(cloud_test::write_ca(dir_.path(), relay_ca()->root_pem()));
    caches_->official_relays.set_clock([this] { return now_; });
    caches_->relay_rtts.set_probe_tools(tools());
  }
  // A background refresh may still hold the caches: it gets the real clock, not this
  // fixture's.
  void TearDown() override { caches_->official_relays.set_clock({}); }

  RelayRttProbeTools tools() const {
    RelayRttProbeTools t;
    t.http = http_;
    t.udp_echo = [](std::vector<std::string> edges, std::chrono::milliseconds budget) {
      return probe_edge_udp_rtts(std::move(edges), budget);
    };
    return t;
  }

  /// Certificates of the cloud's key for `relays`, named "n0", "n1", ... in order.
  static std::vector<pc::OfficialRelayNodeCert> certs_for(const std::vector<const test::TestRelay*>& relays) {
    std::vector<pc::OfficialRelayNodeCert> out;
    for (std::size_t i = 0; i < relays.size(); ++i) {
      out.push_back(cloud_test::signed_relay_cert("n" + std::to_string(i), relays[i]->base_url()));
    }
    return out;
  }

  CloudClient client(std::string_view base = kRttCloud) const { return CloudClient(std::string(base), http_, http_); }

  test::TempDir dir_{"tavo-relay-rtt"};
  cloud_test::ScopedTrustedClouds clouds_{{{std::string(kRttCloud), std::string(keys::kAuthorityKey)}}};
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  HttpClientHandle http_;
  const std::shared_ptr<CloudCaches> caches_ = std::make_shared<CloudCaches>();
};

TEST_F(RelayRtt, OneRelayIsTimedOnItsPingPathAndOnHealthzOnlyAfterA404) {
  struct Case {
    unsigned ping;
    unsigned healthz;
    bool measured;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> ping_only = {"/v1/diag/ping"};
  const std::vector<std::string> both = {"/v1/diag/ping", "/healthz"};
  const Case cases[] = {
      {200, 200, true, ping_only},
      {204, 500, true, ping_only},
      {404, 200, true, both},
      {404, 404, false, both},
      {404, 503, false, both},
      {500, 200, false, ping_only},
      {503, 200, false, ping_only},
  };
  for (const auto& c : cases) {
    auto r = relay(0ms, false, c.ping, c.healthz);
    // Spaces around, three trailing slashes: the same host and port over https.
    const std::string url = "  " + r->base_url() + "///  ";
    // A bound that a loaded machine's TLS handshakes stay inside: the paths asked and the
    // statuses decide here, not the time.
    const auto rtt = run(measure_relay_rtt_ms(*http_, url, 10s));
    EXPECT_EQ(rtt.has_value(), c.measured) << c.ping << "/" << c.healthz;
    EXPECT_EQ(r->record().diag_paths, c.asked) << c.ping << "/" << c.healthz;
  }
  // Nothing listening: nothing measured.
  EXPECT_FALSE(run(measure_relay_rtt_ms(*http_, "wss://127.0.0.1:" + std::to_string(net::net_test::closed_port()))));
}

TEST_F(RelayRtt, TheUdpEchoTimesTheEdgesThatAnswerInOrderOfTheirTime) {
  auto slow = relay(150ms, true);
  auto quick = relay(0ms, true);
  auto mute = relay(0ms, false);
  const std::vector<std::string> edges = {slow->base_url(), "wss://no-such-host.invalid:443",
                                          mute->base_url() + "/", quick->base_url()};
  // A budget that holds the slow edge's answer with room to spare.
  const auto answered = run(probe_edge_udp_rtts(edges, 2000ms));
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].edge, quick->base_url());
  EXPECT_EQ(answered[1].edge, slow->base_url());
  EXPECT_GE(answered[1].rtt_ms, 150u);
  EXPECT_GE(answered[0].rtt_ms, 1u);
  EXPECT_TRUE(run(probe_edge_udp_rtts({}, 100ms)).empty());
}

TEST_F(RelayRtt, TheFullTableListsTheNodesThatAnsweredByMeasuredTime) {
  // Each node answers the echo and HTTP after its delay; the echo, free of handshakes,
  // keeps the order robust on a loaded machine (a node keeps its smaller time).
  auto slow = relay(300ms, true);
  auto quick = relay(0ms, true);
  auto mid = relay(150ms, true);
  auto dead_url = "wss://127.0.0.1:" + std::to_string(net::net_test::closed_port());
  auto certs = certs_for({slow.get(), quick.get(), mid.get()});
  certs.push_back(cloud_test::signed_relay_cert("dead", dead_url));
  // Windows wide enough that every answering node lands in the table on a loaded machine.
  auto t = tools();
  t.full = RelayRttWindows{1000ms, 3000ms};
  const auto table = run(measure_official_relay_rtts(certs, t, false));
  EXPECT_EQ(node_ids(table), (std::vector<std::string>{"n1", "n2", "n0"}));
}

TEST_F(RelayRtt, ANodeMeasuredOverUdpAndHttpIsListedOnceWithTheSmallerTime) {
  auto a = relay(120ms);
  auto certs = certs_for({a.get()});
  auto t = tools();
  t.full = RelayRttWindows{140ms, 3000ms};
  // The echo answers for node n0 in 3 ms (its HTTP answer takes 120 ms and more), and for
  // an edge that no certificate names.
  t.udp_echo = [url = a->base_url()](std::vector<std::string>, std::chrono::milliseconds) -> asio::awaitable<std::vector<EdgeRtt>> {
    co_return std::vector<EdgeRtt>{{url, 3}, {"wss://elsewhere.example.test", 1}};
  };
  const auto table = run(measure_official_relay_rtts(certs, t, false));
  EXPECT_EQ(table, (RelayRttTable{{"n0", 3}}));
}

TEST_F(RelayRtt, EqualTimesKeepUdpOrderFirst) {
  auto a = relay(0ms);
  auto b = relay(0ms);
  auto certs = certs_for({a.get(), b.get()});
  certs[0].ws_url = "wss://127.0.0.1:1";  // no HTTP answer: UDP only
  certs[1].ws_url = "wss://127.0.0.1:2";
  auto t = tools();
  t.udp_echo = [&](std::vector<std::string>, std::chrono::milliseconds) -> asio::awaitable<std::vector<EdgeRtt>> {
    co_return std::vector<EdgeRtt>{{"wss://127.0.0.1:2", 7}, {"wss://127.0.0.1:1", 7}};
  };
  const auto table = run(measure_official_relay_rtts(certs, t, false));
  EXPECT_EQ(node_ids(table), (std::vector<std::string>{"n1", "n0"}));
}

TEST_F(RelayRtt, TheFastProbeStopsOnceTwoNodesAreFast) {
  // Two nodes answer the echo at once (scripted, so a loaded machine cannot make them
  // slow); a third answers HTTP in 150 ms, well inside the fast probe's last window
  // (85 + 240 ms), so only the early end leaves it out.
  auto later = relay(150ms);
  auto a = relay(0ms);
  auto b = relay(0ms);
  const auto certs = certs_for({later.get(), a.get(), b.get()});
  caches_->official_relays.store(kRttCloud, certs);
  auto t = tools();
  t.udp_echo = [fast = std::vector<std::string>{a->base_url(), b->base_url()}](
                   std::vector<std::string>, std::chrono::milliseconds) -> asio::awaitable<std::vector<EdgeRtt>> {
    co_return std::vector<EdgeRtt>{{fast[0], 3}, {fast[1], 4}};
  };
  caches_->relay_rtts.set_probe_tools(t);
  const auto table = run(probe_official_relay_rtts_fast(*caches_, client(), "token"));
  auto ids = node_ids(table);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2"}));
}

TEST_F(RelayRtt, TheStoredTableIsReusedWithinItsWindowsOnly) {
  // The echo keeps every probe answered on a loaded machine, where one TLS handshake may
  // take longer than a measurement's bound.
  auto r = relay(0ms, true);
  caches_->official_relays.store(kRttCloud, certs_for({r.get()}));
  // Each measurement starts with the echo (its HTTP request may be cancelled before it
  // reaches the relay once the echo has answered), so the echo's calls count them.
  auto measured = std::make_shared<std::atomic<int>>(0);
  auto t = tools();
  // Wide windows: on a loaded machine the lone node still answers every fast probe.
  t.fast.udp_budget = 2000ms;
  t.fast.collect = 3000ms;
  t.udp_echo = [measured](std::vector<std::string> edges, std::chrono::milliseconds budget) {
    ++*measured;
    return probe_edge_udp_rtts(std::move(edges), budget);
  };
  caches_->relay_rtts.set_probe_tools(t);
  const auto asked = [&] { return measured->load(); };
  const auto first = run(probe_official_relay_rtts(*caches_, client(), "token"));
  ASSERT_EQ(node_ids(first), std::vector<std::string>{"n0"});
  const auto after_first = asked();

  // The full probe reuses it up to 119 s; the peek and the fast probe up to 179 s.
  now_ += 119s;
  EXPECT_EQ(run(probe_official_relay_rtts(*caches_, client(), "token")), first);
  now_ += 60s;
  EXPECT_EQ(run(probe_official_relay_rtts_fast(*caches_, client(), "token")), first);
  EXPECT_EQ(peek_or_warm_official_relay_rtts(caches_, client(), "token"), first);
  EXPECT_EQ(asked(), after_first);

  // At 120 s the full probe measures again and stores its table.
  now_ -= 59s;
  EXPECT_FALSE(run(probe_official_relay_rtts(*caches_, client(), "token")).empty());
  EXPECT_GT(asked(), after_first);
  const auto after_second = asked();

  // At 180 s the peek answers empty at once and starts a refresh, which stores a table.
  now_ += 180s;
  caches_->official_relays.store(kRttCloud, certs_for({r.get()}));
  EXPECT_TRUE(peek_or_warm_official_relay_rtts(caches_, client(), "token").empty());
  EXPECT_TRUE(eventually([&] { return !peek_or_warm_official_relay_rtts(caches_, client(), "token").empty(); }, 20s));
  EXPECT_GT(asked(), after_second);

  // The slot holds one cloud: a table stored for another base URL (here the same cloud
  // written with a trailing "/") replaces it, and the first is measured again.
  const std::string other = std::string(kRttCloud) + "/";
  EXPECT_FALSE(run(probe_official_relay_rtts_fast(*caches_, client(other), "token")).empty());
  const auto after_other = asked();
  EXPECT_FALSE(run(probe_official_relay_rtts_fast(*caches_, client(), "token")).empty());
  EXPECT_GT(asked(), after_other);
}

TEST_F(RelayRtt, AnEmptyVerifiedListIsStoredByTheFullProbeOnly) {
  test::TestCloud cloud;
  const auto ca = cloud_test::write_ca(dir_.path(), cloud.ca_pem(), "cloud.pem");
  const auto cloud_http = cloud_test::trusting_client(ca);
  cloud_test::ScopedTrustedClouds trusted{{{cloud.base_url(), cloud.authority_pubkey_hex()}}};
  const CloudClient c(cloud.base_url(), cloud_http, cloud_http);
  const std::string empty = R"({"authority_pubkey_hex":")" + cloud.authority_pubkey_hex() + R"(","nodes":[]})";
  const auto listed = [&] { return cloud.requests_to("GET /v1/mesh/relay/nodes").size(); };

  // A list that fails stores nothing: the next probe asks again.
  cloud.script("GET /v1/mesh/relay/nodes", test::ScriptedReply::json(503, R"({"error":"busy"})"));
  EXPECT_TRUE(run(probe_official_relay_rtts(*caches_, c, "token")).empty());
  cloud.script("GET /v1/mesh/relay/nodes", test::ScriptedReply::json(200, empty));
  EXPECT_TRUE(run(probe_official_relay_rtts(*caches_, c, "token")).empty());
  const auto after_empty = listed();
  ASSERT_GE(after_empty, 2u);
  // Served (empty) by the peek without a refresh; the fast probe does not take it.
  now_ += 179s;
  EXPECT_TRUE(peek_or_warm_official_relay_rtts(caches_, c, "token").empty());
  cloud.script("GET /v1/mesh/relay/nodes", test::ScriptedReply::json(200, empty));
  EXPECT_TRUE(run(probe_official_relay_rtts_fast(*caches_, c, "token")).empty());
  EXPECT_EQ(listed(), after_empty + 1);
}

}  // namespace
}  // namespace tavo::remote::cloud
