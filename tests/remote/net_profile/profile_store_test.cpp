#include "remote/net_profile/profile_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "json/read_record.hpp"
#include "support/directive_signer.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::net_profile {
namespace {

using test::slurp;

constexpr std::uint64_t kNow = 1'700'000'000'000;

DynamicNetworkProfile with_revision(std::uint64_t revision) {
  DynamicNetworkProfile p;
  p.revision = revision;
  return p;
}

DynamicNetworkProfile read_file_profile(const std::filesystem::path& path) {
  auto p = tavo::json::read_json<DynamicNetworkProfile>(slurp(path));
  EXPECT_TRUE(p) << p.error();
  return p.value_or(DynamicNetworkProfile{});
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / kProfileCacheFileName; }
  test::TempDir dir_{"tavo-netprofile"};
  test::DirectiveSigner signer_;
};

TEST_F(ProfileStoreTest, FirstStartKeepsTheDefaultAndWritesEachAcceptedChange) {
  NetProfileStore store(signer_.public_key_hex());
  EXPECT_EQ(store.init_cache(dir_.path()), DynamicNetworkProfile{});
  EXPECT_FALSE(std::filesystem::exists(file()));  // loading writes nothing
  auto p = with_revision(5);
  p.lan_default_fps = 90;
  const auto in_force = store.apply(p, false);
  EXPECT_EQ(in_force.lan_default_fps, 90u);
  const std::string text = slurp(file());
  EXPECT_TRUE(text.starts_with("{\n  \"revision\": 5,\n  \"profile_label\": \"balanced_default\",")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(read_file_profile(file()), in_force);
  EXPECT_EQ(dir_.names(), std::vector<std::string>{std::string(kProfileCacheFileName)});  // no temporary left
}

TEST_F(ProfileStoreTest, RevisionRule) {
  struct Case {
    std::uint64_t in_force, offered;
    bool force;
    std::uint64_t after;
  };
  const Case kCases[] = {{5, 4, false, 5}, {5, 5, false, 5}, {5, 9, false, 9}, {5, 2, true, 2}, {5, 0, false, 5},
                         {5, 0, true, 1}};
  for (const auto& c : kCases) {
    NetProfileStore store(signer_.public_key_hex());
    store.apply(with_revision(c.in_force), true);
    auto offered = with_revision(c.offered);
    offered.profile_label = "offered";
    const auto got = store.apply(offered, c.force);
    EXPECT_EQ(got.revision, c.after) << c.in_force << " <- " << c.offered;
    EXPECT_EQ(got.profile_label == "offered", c.after != c.in_force || c.offered == c.in_force);
    EXPECT_EQ(store.active(), got);
  }
}

TEST_F(ProfileStoreTest, OfferedProfilesAreBoundedAndNeverSetCloudUrls) {
  NetProfileStore store(signer_.public_key_hex());
  store.init_cache(dir_.path());
  ASSERT_TRUE(store.apply_verified_endpoint_directive(signer_.sign("https://moved.example", {}, kNow, kNow + 1000),
                                                      false, kNow));
  auto offered = with_revision(50);
  offered.relay_parallel_lanes = 0;
  offered.preferred_cloud_base_url = "https://evil.example";
  offered.fallback_cloud_base_urls = {"https://evil2.example"};
  const auto got = store.apply(offered, true);
  EXPECT_EQ(got.relay_parallel_lanes, 1u);
  EXPECT_EQ(got.preferred_cloud_base_url, "https://moved.example");
  EXPECT_TRUE(got.fallback_cloud_base_urls.empty());
  EXPECT_EQ(read_file_profile(file()).preferred_cloud_base_url, "https://moved.example");
}

TEST_F(ProfileStoreTest, VerifiedDirectiveSetsTheCloudUrlsAndSurvivesARestart) {
  {
    NetProfileStore store(signer_.public_key_hex());
    store.init_cache(dir_.path());
    const auto got = store.apply_verified_endpoint_directive(
        signer_.sign("https://primary.example/", {"https://one.example", "https://two.example/"}, kNow, kNow + 1000),
        false, kNow + 10);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->preferred_cloud_base_url, "https://primary.example");
    EXPECT_EQ(got->fallback_cloud_base_urls, (std::vector<std::string>{"https://one.example", "https://two.example"}));
    EXPECT_EQ(got->revision, 2u);
    EXPECT_NE(slurp(file()).find("\"endpoint_directive\": {"), std::string::npos);
    store.apply(with_revision(7), false);  // a later profile keeps the URLs
    EXPECT_EQ(store.active().preferred_cloud_base_url, "https://primary.example");
  }
  // The next start takes the URLs back from the directive it verifies again, long after
  // the directive's own validity window.
  NetProfileStore restarted(signer_.public_key_hex());
  const auto loaded = restarted.init_cache(dir_.path());
  EXPECT_EQ(loaded.revision, 7u);
  EXPECT_EQ(loaded.preferred_cloud_base_url, "https://primary.example");
  EXPECT_EQ(loaded.fallback_cloud_base_urls.size(), 2u);

  // Eight fallbacks: the first six are kept.
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("https://f" + std::to_string(i) + ".example");
  const auto many = restarted.apply_verified_endpoint_directive(signer_.sign("https://p.example", eight, kNow, kNow + 1),
                                                                false, kNow);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->fallback_cloud_base_urls, std::vector<std::string>(eight.begin(), eight.begin() + 6));
}

TEST_F(ProfileStoreTest, RefusedDirectiveChangesNothing) {
  NetProfileStore store(signer_.public_key_hex());
  store.init_cache(dir_.path());
  const auto d = signer_.sign("https://p.example", {}, kNow, kNow + 1000);
  for (std::uint64_t now : {kNow - 1, kNow + 1000}) {
    const auto r = store.apply_verified_endpoint_directive(d, false, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cloud endpoint directive expired or not yet valid");
  }
  const test::DirectiveSigner stranger;
  EXPECT_FALSE(store.apply_verified_endpoint_directive(stranger.sign("https://p.example", {}, kNow, kNow + 1000),
                                                       false, kNow));
  EXPECT_EQ(store.active(), DynamicNetworkProfile{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ProfileStoreTest, ADirectiveOlderThanTheOneInForceIsRefusedAlsoAfterARestart) {
  const auto old_one = signer_.sign("https://old.example", {}, kNow, kNow + 10'000);
  const auto current = signer_.sign("https://current.example", {}, kNow + 100, kNow + 10'000);
  {
    NetProfileStore store(signer_.public_key_hex());
    store.init_cache(dir_.path());
    ASSERT_TRUE(store.apply_verified_endpoint_directive(current, false, kNow + 200));
    const auto replayed = store.apply_verified_endpoint_directive(old_one, false, kNow + 200);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(), kOlderDirective);
    EXPECT_EQ(store.active().preferred_cloud_base_url, "https://current.example");
    // The same moment again is no step back.
    EXPECT_TRUE(store.apply_verified_endpoint_directive(current, false, kNow + 300));
  }
  NetProfileStore restarted(signer_.public_key_hex());
  restarted.init_cache(dir_.path());
  EXPECT_FALSE(restarted.apply_verified_endpoint_directive(old_one, false, kNow + 400));
  const auto newer = restarted.apply_verified_endpoint_directive(
      signer_.sign("https://newer.example", {}, kNow + 500, kNow + 10'000), false, kNow + 600);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(newer->preferred_cloud_base_url, "https://newer.example");
}

TEST_F(ProfileStoreTest, CacheFileUrlsComeOnlyFromAVerifiedDirective) {
  {
    NetProfileStore store(signer_.public_key_hex());
    store.init_cache(dir_.path());
    ASSERT_TRUE(store.apply_verified_endpoint_directive(signer_.sign("https://good.example", {}, kNow, kNow + 9),
                                                        false, kNow));
  }
  // Someone edits the file's own URL fields: the directive still says where to go.
  std::string text = slurp(file());
  const std::string good = "\"preferred_cloud_base_url\": \"https://good.example\"";
  const auto at = text.find(good);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, good.size(), "\"preferred_cloud_base_url\": \"https://evil.example\"");
  test::put_file(file(), text);
  EXPECT_EQ(NetProfileStore(signer_.public_key_hex()).init_cache(dir_.path()).preferred_cloud_base_url,
            "https://good.example");
  // A directive under another key, or none at all, gives no cloud URLs.
  const auto other = NetProfileStore(test::DirectiveSigner().public_key_hex()).init_cache(dir_.path());
  EXPECT_EQ(other.preferred_cloud_base_url, std::nullopt);
  EXPECT_EQ(other.revision, 2u);  // the rest of the profile is still loaded
  test::put_file(file(), R"({"revision":3,"preferred_cloud_base_url":"https://evil.example",)"
                         R"("fallback_cloud_base_urls":["https://evil.example"]})");
  const auto plain = NetProfileStore(signer_.public_key_hex()).init_cache(dir_.path());
  EXPECT_EQ(plain.revision, 3u);
  EXPECT_EQ(plain.preferred_cloud_base_url, std::nullopt);
  EXPECT_TRUE(plain.fallback_cloud_base_urls.empty());
}

TEST_F(ProfileStoreTest, LoopbackDirectiveIsNotReadmittedAtTheNextStart) {
  {
    NetProfileStore store(signer_.public_key_hex());
    store.init_cache(dir_.path());
    const auto got = store.apply_verified_endpoint_directive(signer_.sign("http://[::1]:8443/", {}, kNow, kNow + 9),
                                                             true, kNow);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->preferred_cloud_base_url, "http://[::1]:8443");
  }
  EXPECT_EQ(NetProfileStore(signer_.public_key_hex()).init_cache(dir_.path()).preferred_cloud_base_url, std::nullopt);
}

TEST_F(ProfileStoreTest, UnreadableCacheFilesAreIgnoredThenReplaced) {
  for (std::string_view junk : {"not json", "[1,2", "{\"revision\":-1}", "\xff\xfe{}", ""}) {
    test::put_file(file(), junk);
    NetProfileStore store(signer_.public_key_hex());
    EXPECT_EQ(store.init_cache(dir_.path()), DynamicNetworkProfile{});
    store.apply(with_revision(4), false);
    EXPECT_EQ(read_file_profile(file()).revision, 4u);
  }
  // A lower revision in the file than in force loses; missing folders are created.
  NetProfileStore store(signer_.public_key_hex());
  store.apply(with_revision(9), true);
  EXPECT_EQ(store.init_cache(dir_.path()).revision, 9u);
  NetProfileStore nested(signer_.public_key_hex());
  nested.init_cache(dir_ / "a" / "b");
  nested.apply(with_revision(2), false);
  EXPECT_EQ(read_file_profile(dir_ / "a" / "b" / kProfileCacheFileName).revision, 2u);
}

TEST_F(ProfileStoreTest, RacingChangesLeaveTheProfileInForceOnDisk) {
  NetProfileStore store(signer_.public_key_hex());
  store.init_cache(dir_.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 40; ++i) store.apply(with_revision(static_cast<std::uint64_t>(i * 6 + t + 1)), false);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file_profile(file()), store.active());
}

TEST(HostSessionProfile, TakesTuningButNoSwitchesFromTheHost) {
  DynamicNetworkProfile in_force;
  in_force.revision = 12;
  in_force.force_relay_only = true;
  in_force.enable_stun_discovery = false;
  in_force.preferred_cloud_base_url = "https://cloud.example";
  DynamicNetworkProfile host;
  host.revision = 99;
  host.force_relay_only = false;
  host.enable_upnp_portmap = true;
  host.enable_stun_discovery = true;
  host.stun_servers = {"stun.attacker.example:3478"};
  host.enable_ipv6_direct = false;
  host.enable_trp_udp_wan = false;
  host.preferred_cloud_base_url = "https://attacker.example";
  host.relay_default_fps = 30;
  host.wan_p2p_auto_bitrate_kbps = 999999;
  host.relay_parallel_lanes = 0;
  host.lan_probe_timeout_ms = 900;
  const auto s = network_profile_for_host_session(in_force, host);
  EXPECT_EQ(s.relay_default_fps, 30u);
  EXPECT_EQ(s.wan_p2p_auto_bitrate_kbps, 50000u);  // bounded
  EXPECT_EQ(s.relay_parallel_lanes, 1u);
  EXPECT_EQ(s.lan_probe_timeout_ms, 900u);
  EXPECT_EQ(s.revision, 12u);
  EXPECT_TRUE(s.force_relay_only);
  EXPECT_FALSE(s.enable_upnp_portmap);
  EXPECT_FALSE(s.enable_stun_discovery);
  EXPECT_EQ(s.stun_servers, in_force.stun_servers);
  EXPECT_TRUE(s.enable_ipv6_direct);
  EXPECT_TRUE(s.enable_trp_udp_wan);
  EXPECT_EQ(s.preferred_cloud_base_url, "https://cloud.example");
}

}  // namespace
}  // namespace tavo::remote::net_profile
