// The application state's cloud session and authority key seams: the session file round
// trip with its active lease, the key in force following the signed-in account's cloud
// (and reaching the local host, which checks controllers' leases with it), and the key
// file that is written but never believed.

#include <gtest/gtest.h>

#include "agent_host_fixture.hpp"
#include "app/state/cloud_seams.hpp"
#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/host_signed_lease.hpp"

namespace tavo::app::cloud_trust_seams_tests {
namespace {

const std::string kCloudKey(64, 'd');

class CloudTrustSeams : public test::AgentHostTest {
 protected:
  void SetUp() override {
    AgentHostTest::SetUp();
    remote::cloud::CloudTrustSettings trust;
    trust.clouds = {{"https://127.0.0.1:1", kCloudKey}};
    remote::cloud::set_cloud_trust_settings(trust);
  }
  void TearDown() override {
    remote::cloud::use_cloud_authority_of("");
    remote::cloud::set_cloud_authority_key_dir({});
    remote::cloud::set_cloud_trust_settings({});
    AgentHostTest::TearDown();
  }
  // A loopback port nobody listens on: the background comparison fails at once.
  PersistedCloudSession session(std::string base = "https://127.0.0.1:1") const {
    return {std::move(base), "at_seam_secret", "rt_seam_secret", authority_.lease("user-1", std::string(64, 'c'), 1, 2)};
  }
  std::filesystem::path key_file() const { return data_dir() / std::string(remote::cloud::kCloudAuthorityKeyFile); }

  test::TestAuthority authority_;
};

TEST_F(CloudTrustSeams, TheSessionRoundTripsWithItsLeaseAndItsCloudsKey) {
  EXPECT_EQ(host().trusted_cloud_authority_pubkey(), std::nullopt);
  ASSERT_TRUE(save_cloud_session(data_dir(), session()));
  EXPECT_EQ(test::mode_of(data_dir() / "cloud_session.json"), 0600U);
  EXPECT_EQ(test::slurp(data_dir() / "cloud_session.json").find("seam_secret"), std::string::npos);
  EXPECT_EQ(host().trusted_cloud_authority_pubkey(), kCloudKey);
  EXPECT_EQ(test::slurp(key_file()), kCloudKey);

  EXPECT_EQ(load_cloud_session(data_dir()), session());
  EXPECT_EQ(cloud_authority_cache_dir(), data_dir());

  // Signing out removes the session; the key file stays.
  clear_cloud_session(data_dir());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "cloud_session.json"));
  EXPECT_EQ(load_cloud_session(data_dir()), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(key_file()));
}

TEST_F(CloudTrustSeams, AnAccountOfACloudWithoutAConfiguredKeyTrustsNoKey) {
  // A key file left in the data directory is no source of trust.
  test::put_file(key_file(), std::string(64, 'e'));
  ASSERT_TRUE(save_cloud_session(data_dir(), session("https://unknown.example")));
  EXPECT_EQ(host().trusted_cloud_authority_pubkey(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  // The background comparison runs on the test's runtime, which ends with the test.
  rt_ = std::move(*Runtime::create(2, "cloud-trust-seams"));
  Runtime::Enter enter(rt_.get());
  const auto caches = std::make_shared<remote::cloud::CloudCaches>();
  fetch_missing_cloud_authority_key(caches, "https://127.0.0.1:1");
  EXPECT_EQ(host().trusted_cloud_authority_pubkey(), kCloudKey);
  fetch_missing_cloud_authority_key(caches, "https://unknown.example");
  EXPECT_EQ(host().trusted_cloud_authority_pubkey(), std::nullopt);
}

TEST_F(CloudTrustSeams, ADamagedSessionFileIsKeptAsideAtLoad) {
  test::put_file(data_dir() / "cloud_session.json", R"({"cloud_base_url":"https://127.0.0.1:1"})");
  EXPECT_EQ(load_cloud_session(data_dir()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "cloud_session.json"));
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(data_dir()))
    kept = kept || e.path().filename().string().starts_with("cloud_session.json.damaged-");
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tavo::app::cloud_trust_seams_tests
