// The resilient send when the general client's way out swallows its SYNs: inside a network
// namespace of its own, nftables drops the SYNs to a proxy port, so the general attempt
// ends at the connect bound (not with a refusal) and the direct client answers; when the
// direct attempt fails as well, the first error is the one reported.

#include <gtest/gtest.h>

#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/trusting_client.hpp"
#include "support/netns.hpp"
#include "support/netns_runtime.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud {
namespace syn_drop {

using namespace std::chrono_literals;

constexpr std::uint16_t kDroppedPort = 47011;  // nothing listens; its SYNs vanish
constexpr std::uint16_t kClosedPort = 47012;   // nothing listens; refused at once

std::string drop_syns_to(const test::NetNs& ns, const std::string& nft, std::uint16_t port) {
  const std::vector<std::vector<std::string>> rules = {
      {nft, "add", "table", "inet", "tavo"},
      {nft, "add", "chain", "inet", "tavo", "in", "{ type filter hook input priority 0 ; }"},
      {nft, "add", "rule", "inet", "tavo", "in", "tcp", "dport", std::to_string(port), "tcp", "flags", "syn", "drop"},
  };
  for (const auto& r : rules) {
    if (auto [code, err] = ns.exec(r); code != 0) return r[0] + ": " + err;
  }
  return {};
}

TEST(CloudSynDrop, ConnectBoundEndsTheGeneralAttemptAndDirectAnswers) {
  TAVO_REQUIRE_PROGRAM(nft, "nft");
  TAVO_NETNS_OR_SKIP(ns, "syndrop");
  ASSERT_EQ(drop_syns_to(*ns, nft, kDroppedPort), "");
  std::unique_ptr<test::TestCloud> cloud;
  ns->run_in([&] { cloud = std::make_unique<test::TestCloud>(); });
  test::TempDir dir("tavo-syn-drop");
  const auto ca = cloud_test::write_ca(dir.path(), cloud->ca_pem());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(kDroppedPort);
  // The general attempt's connect bound, shortened from the slots' own: a dropped SYN is
  // never answered, so the bound ends that attempt whatever its length. The direct one
  // keeps the slots' bound for its handshake on a loaded machine.
  const auto bound = std::chrono::milliseconds(500);
  const auto general = cloud_test::trusting_client(ca, ProxySettings{proxy, proxy, ""}, bound);
  const auto direct = cloud_test::trusting_client(ca, std::nullopt, cloud_http_client_settings(false).connect_bound);
  test::NsRuntime rt(*ns);

  // Alone, the general attempt meets no refusal: the connect bound ends it.
  const auto t0 = std::chrono::steady_clock::now();
  const auto alone = rt.run(general->send(get_request(cloud->base_url() + "/v1/rendezvous/whoami")));
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind, HttpErrorKind::connect);
  // The TCP dial's own bound and the connect bound are equal: either may speak.
  EXPECT_TRUE(alone.error().message.ends_with("connect timed out")) << alone.error().message;
  EXPECT_GE(waited, bound);

  const CloudClient via_dropped(cloud->base_url(), general, direct);
  std::vector<bool> direct_builds;
  const auto r = rt.run(via_dropped.send_resilient([&](const HttpClient& c) {
    direct_builds.push_back(c.is_direct());
    return get_request(via_dropped.url("/v1/rendezvous/whoami"));
  }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200U);
  EXPECT_EQ(r->body, R"({"observed_ip":"127.0.0.1"})");
  EXPECT_EQ(direct_builds, (std::vector<bool>{false, true}));
  EXPECT_TRUE(via_dropped.starts_direct());
  EXPECT_EQ(cloud->requests_to("GET /v1/rendezvous/whoami").size(), 1U);

  // Both failing: the general attempt's time-out is reported, not the direct refusal.
  const CloudClient nowhere("https://127.0.0.1:" + std::to_string(kClosedPort), general, direct);
  const auto both = rt.run(nowhere.send_resilient(
      [&](const HttpClient&) { return get_request(nowhere.url("/v1/rendezvous/whoami?token=s")); }));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, HttpErrorKind::connect);
  EXPECT_TRUE(both.error().message.starts_with("error sending request for url (https://127.0.0.1:" +
                                              std::to_string(kClosedPort) + "/v1/rendezvous/whoami?token=***): "))
      << both.error().message;
  EXPECT_TRUE(both.error().message.ends_with("connect timed out")) << both.error().message;
  EXPECT_FALSE(nowhere.starts_direct());
  // The direct attempt was made, and refused.
  const auto refused = rt.run(direct->send(get_request(nowhere.url("/v1/x"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("timed out"), std::string::npos) << refused.error().message;

  ns->run_in([&] { cloud.reset(); });
}

}  // namespace syn_drop
}  // namespace tavo::remote::cloud
