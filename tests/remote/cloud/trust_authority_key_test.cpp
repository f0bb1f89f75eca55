// The authority key in force: always the configured key of the cloud in use, recorded in
// "cloud_authority_pubkey.txt" and never taken from that file or from the network. The
// cloud's key route is asked (against the test cloud) only to compare.

#include "remote/cloud/authority_key.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "diag/diag_log.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::trust_authority_key_tests {
namespace {

// Exercises the choice of the cloud authority key, both from configuration alone and against a
// running test cloud. The base fixture installs one official key and one further cloud's key and
// names a key directory; the tests then select a cloud by URL and check the key in force together
// with the file that records it. The derived fixture adds the test cloud to the configured list
// and scripts answers on its key route. Settings, key directory and selected cloud are shared
// state behind free functions, so set-up and tear-down must bracket every test.
const std::string kOfficialKey(64, 'a');
const std::string kOtherKey(64, 'b');

class AuthorityKeyTest : public net::net_test::NetTest {
 protected:
  // Settings go in before any test selects a cloud, because the selection looks its key up in
  // them. The official API URL resolves to authority_pubkey_hex, while an entry in clouds brings
  // its own key.
  void SetUp() override {
    saved_ = cloud_trust_settings();
    CloudTrustSettings t;
    t.official_api_url = "https://api.tavo.example";
    t.official_cloud_url = "https://cloud.tavo.example";
    t.official_rc_centre_url = "https://rc.tavo.example";
    t.authority_pubkey_hex = kOfficialKey;
    t.clouds = {{"https://other.example", kOtherKey}};
    set_cloud_trust_settings(t);
    set_cloud_authority_key_dir(dir_ / "data");
  }
  // Deselects the cloud first, then drops the key directory and puts the saved settings back.
  // Tests that begin by expecting no key in force depend on this, and it runs before dir_ is
  // destroyed.
  void TearDown() override {
    use_cloud_authority_of("");
    set_cloud_authority_key_dir({});
    set_cloud_trust_settings(saved_);
  }
  std::filesystem::path key_file() const { return dir_ / "data" / std::string(kCloudAuthorityKeyFile); }

  CloudTrustSettings saved_;
  test::TempDir dir_{"tavo-cloud-authority"};
};

TEST_F(AuthorityKeyTest, TheKeyFileHoldsExactlyTheKeyOwnerOnly) {
  // With a cleared umask nothing trims the mode, so 0600 can only come from the writer itself. The
  // mask is restored before the ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(0);
  const auto written = write_cloud_authority_key_file(dir_ / "keys", kOtherKey);
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(test::slurp(dir_ / "keys" / std::string(kCloudAuthorityKeyFile)), kOtherKey);  // no line end
  EXPECT_EQ(test::mode_of(dir_ / "keys" / std::string(kCloudAuthorityKeyFile)), 0600U);
  // Besides showing that nothing is left next to "keys", this shows that naming the "data"
  // directory in SetUp did not create it.
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"keys"});
}

TEST_F(AuthorityKeyTest, TheKeyInForceFollowsTheCloudInUse) {
  EXPECT_EQ(trusted_cloud_authority_pubkey(), std::nullopt);
  EXPECT_EQ(use_cloud_authority_of(" https://API.tavo.example/ "), kOfficialKey);
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kOfficialKey);
  EXPECT_EQ(test::slurp(key_file()), kOfficialKey);
  EXPECT_EQ(test::mode_of(key_file()), 0600U);

  EXPECT_EQ(use_cloud_authority_of("https://other.example"), kOtherKey);
  EXPECT_EQ(test::slurp(key_file()), kOtherKey);

  // A cloud with no configured key: none is trusted, and the file no longer names one.
  EXPECT_EQ(use_cloud_authority_of("https://unknown.example"), std::nullopt);
  EXPECT_EQ(trusted_cloud_authority_pubkey(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(AuthorityKeyTest, OnlyTheConfiguredKeyIsAccepted) {
  use_cloud_authority_of("https://api.tavo.example");
  // The configured key, as a network answer might write it.
  EXPECT_TRUE(set_trusted_cloud_authority_pubkey(" " + std::string(64, 'A') + "\n"));
  // kOtherKey is configured, but for another cloud. The comparison is with the key of the cloud in
  // use, not with the set of all known keys.
  const auto other = set_trusted_cloud_authority_pubkey(kOtherKey);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "cloud authority key mismatch for https://api.tavo.example");
  // One digit short, right length with a non-hexadecimal character, and empty: malformed keys get
  // their own text instead of the mismatch one.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
    const auto r = set_trusted_cloud_authority_pubkey(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid cloud authority key");
  }
  // An absent key is a refusal, not a way to clear the key in force; the next two checks show key
  // and file unchanged.
  EXPECT_FALSE(set_trusted_cloud_authority_pubkey(std::nullopt));
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kOfficialKey);
  EXPECT_EQ(test::slurp(key_file()), kOfficialKey);

  // With a cloud that has no key configured, nothing it could send is trusted.
  use_cloud_authority_of("https://unknown.example");
  EXPECT_FALSE(set_trusted_cloud_authority_pubkey(kOtherKey));
  EXPECT_EQ(trusted_cloud_authority_pubkey(), std::nullopt);
}

TEST_F(AuthorityKeyTest, AKeyFileIsNeverASourceOfTrust) {
  // Someone else's key waiting in a data directory that is announced later.
  test::put_file(dir_ / "other-data" / std::string(kCloudAuthorityKeyFile), std::string(64, 'E') + "\n");
  EXPECT_EQ(trusted_cloud_authority_pubkey(), std::nullopt);
  // The waiting file holds 64 hexadecimal digits and a line end, a form the setter accepts from a
  // caller, so it is not ignored merely for being malformed.
  set_cloud_authority_key_dir(dir_ / "other-data");
  EXPECT_EQ(trusted_cloud_authority_pubkey(), std::nullopt);
  use_cloud_authority_of("https://api.tavo.example");
  EXPECT_EQ(trusted_cloud_authority_pubkey(), kOfficialKey);
  // The file now records the key in force.
  EXPECT_EQ(test::slurp(dir_ / "other-data" / std::string(kCloudAuthorityKeyFile)), kOfficialKey);
}

class AuthorityKeyRouteTest : public AuthorityKeyTest {
 protected:
  // The base set-up runs first so that saved_ holds the settings from before the test. The cloud
  // is selected last, since its key must already be in the installed list.
  void SetUp() override {
    AuthorityKeyTest::SetUp();
    test::put_file(dir_ / "ca.pem", cloud_.ca_pem());
    auto t = cloud_trust_settings();
    t.clouds.push_back({cloud_.base_url(), cloud_.authority_pubkey_hex()});
    t.extra_ca_file = (dir_ / "ca.pem").string();
    set_cloud_trust_settings(t);
    diag::init_diagnostic_logger("tavo-test", "0.0.0", dir_ / "diag");
    use_cloud_authority_of(cloud_.base_url());
  }
  std::string diag_log() const { return test::slurp(dir_ / "diag" / "diagnostics" / "tavo-diag.log"); }

  test::TestCloud cloud_;
  // Built before SetUp names the CA file, so the clients have to pick up the trust settings after
  // construction for the TLS requests below to succeed. Declared after cloud_, they are also
  // destroyed before it.
  CloudHttpClients clients_;
};

TEST_F(AuthorityKeyRouteTest, TheCloudsKeyIsComparedNeverAdopted) {
  // Nothing is scripted yet, so the test cloud answers with its own key, the one SetUp configured.
  const auto same = run(verify_cloud_authority_key(&clients_, cloud_.base_url()));
  EXPECT_TRUE(same) << same.error();

  // Well formed on purpose: 64 valid digits get past the format check and reach the comparison.
  const std::string forged(64, 'f');
  cloud_.script("GET /v1/mesh/authority-pubkey",
                test::ScriptedReply::json(200, R"({"authority_pubkey_hex":")" + forged + R"("})"));
  const auto other = run(verify_cloud_authority_key(&clients_, cloud_.base_url()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "cloud authority key mismatch for " + cloud_.base_url());
  EXPECT_EQ(trusted_cloud_authority_pubkey(), cloud_.authority_pubkey_hex());
  EXPECT_EQ(test::slurp(key_file()), cloud_.authority_pubkey_hex());
  EXPECT_NE(diag_log().find("[cloud.trust] cloud authority key mismatch for " + cloud_.base_url()), std::string::npos)
      << diag_log();

  // The route is asked without a token.
  const auto asked = cloud_.requests_to("GET /v1/mesh/authority-pubkey");
  // One request for each verify call, which also shows that selecting the cloud in SetUp asked the
  // network nothing.
  ASSERT_EQ(asked.size(), 2U);
  for (const auto& r : asked) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(AuthorityKeyRouteTest, FetchFailuresHaveTheirTexts) {
  const std::string url = cloud_.base_url() + "/v1/mesh/authority-pubkey";
  // The status is judged before the body, so the 404 wins although its body carries the field. A
  // value of the wrong type and a body that is not an object both count as a missing field.
  struct Case {
    test::ScriptedReply reply;
    std::string error;
  } cases[] = {
      {test::ScriptedReply::json(404, R"({"authority_pubkey_hex":"ignored"})"), "authority pubkey status 404 Not Found"},
      {test::ScriptedReply::json(200, R"({"authority_pubkey_hex":42})"), "missing authority_pubkey_hex"},
      {test::ScriptedReply::json(200, R"([])"), "missing authority_pubkey_hex"},
      {test::ScriptedReply::text(200, "not json"), "error decoding response body for url (" + url + ")"},
  };
  auto http = clients_.general();
  ASSERT_TRUE(http) << http.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    cloud_.script("GET /v1/mesh/authority-pubkey", c.reply);
    const auto got = run(fetch_authority_pubkey(*http, cloud_.base_url()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // A key that is no key is returned as sent; the comparison refuses it.
  cloud_.script("GET /v1/mesh/authority-pubkey", test::ScriptedReply::json(200, R"({"authority_pubkey_hex":" x "})"));
  EXPECT_EQ(run(fetch_authority_pubkey(*http, cloud_.base_url())).value(), " x ");
  // A transport failure names the fetch.
  const auto closed = run(fetch_authority_pubkey(*http, "https://127.0.0.1:1"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("fetch authority pubkey failed: ")) << closed.error();
  // No cloud configured: nothing is asked.
  const auto none = run(verify_cloud_authority_key(&clients_, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kCloudNotConfigured);
}

}  // namespace
}  // namespace tavo::remote::cloud::trust_authority_key_tests
