// The trust configuration at start-up: the flag names the file before the environment,
// a file that does not read stops the start with its reason and puts nothing in force,
// and a good one puts its clouds, keys and offline root in force.

#include "app/startup/cloud_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <boost/json/serialize.hpp>

#include "app/startup/launch_args.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "support/directive_signer.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::startup::cloud_config_tests {
namespace {

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class CloudConfigStart : public ::testing::Test {
 protected:
  void TearDown() override { remote::cloud::set_cloud_trust_settings({}); }

  std::string write(const char* name, const std::string& api_url, mode_t mode = 0600) {
    const boost::json::object config{{"official_api_url", api_url},
                                     {"official_cloud_url", "https://cloud.tavo.example"},
                                     {"official_rc_centre_url", "https://rc.tavo.example"},
                                     {"control_centre_origin", "https://cc.tavo.example"},
                                     {"authority_pubkey_hex", std::string(64, 'a')},
                                     {"offline_root_pubkey_hex", root_.public_key_hex()}};
    const auto p = dir_ / name;
    test::put_file(p, boost::json::serialize(config));
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  test::DirectiveSigner root_;
  test::TempDir dir_{"tavo-cloud-config-start"};
};

TEST_F(CloudConfigStart, AGoodFilePutsItsTrustInForce) {
  const std::string env_file = write("env.json", "https://api.from-env.example");
  ASSERT_TRUE(apply_cloud_trust_configuration(std::nullopt, env_file.c_str()));
  const auto trust = remote::cloud::cloud_trust_settings();
  EXPECT_EQ(trust.official_api_url, "https://api.from-env.example");
  EXPECT_EQ(trust.authority_pubkey_hex, std::string(64, 'a'));
  EXPECT_EQ(trust.offline_root_pubkey_hex, root_.public_key_hex());

  // Endpoint directives are checked under the configured offline root from now on.
  const auto now = wall_ms();
  const auto directive = root_.sign("https://edge.tavo.example", {}, now - 1'000, now + 3'600'000);
  const auto applied = remote::net_profile::apply_verified_endpoint_directive(directive, false);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->preferred_cloud_base_url, "https://edge.tavo.example");
}

TEST_F(CloudConfigStart, TheFlagComesBeforeTheEnvironment) {
  const std::string flag_file = write("flag.json", "https://api.from-flag.example");
  const std::string env_file = write("env.json", "https://api.from-env.example");
  ASSERT_TRUE(apply_cloud_trust_configuration(flag_file, env_file.c_str()));
  EXPECT_EQ(remote::cloud::cloud_trust_settings().official_api_url, "https://api.from-flag.example");

  // A bad file named by the flag stops the start even though the environment names a good one.
  remote::cloud::set_cloud_trust_settings({});
  const std::string bad = write("bad.json", "http://api.tavo.example");
  const auto refused = apply_cloud_trust_configuration(bad, env_file.c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "CLOUD_CONFIG_INVALID: official_api_url: must use https://");
  EXPECT_EQ(remote::cloud::cloud_trust_settings(), remote::cloud::CloudTrustSettings{});
}

TEST_F(CloudConfigStart, NoFileConfiguresNothingAndABadOneStopsTheStart) {
  ASSERT_TRUE(apply_cloud_trust_configuration(std::nullopt, nullptr));
  ASSERT_TRUE(apply_cloud_trust_configuration(std::nullopt, ""));
  EXPECT_EQ(remote::cloud::cloud_trust_settings(), remote::cloud::CloudTrustSettings{});

  const std::string writable = write("writable.json", "https://api.tavo.example", 0666);
  const auto refused = apply_cloud_trust_configuration(std::nullopt, writable.c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "CLOUD_CONFIG_INVALID: " + writable + ": is writable by group or others");
  const auto missing = apply_cloud_trust_configuration(std::string(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "CLOUD_CONFIG_INVALID: --cloud-config needs a file name");
  EXPECT_EQ(remote::cloud::cloud_trust_settings(), remote::cloud::CloudTrustSettings{});
}

TEST(CloudConfigArgs, TheFlagTakesItsFile) {
  const auto scan = [](std::vector<std::string> args) { return scan_launch_args(args).cloud_config_file; };
  EXPECT_EQ(scan({"tavo-remote"}), std::nullopt);
  EXPECT_EQ(scan({"tavo-remote", "--cloud-config", "/etc/tavo/cloud.json"}), "/etc/tavo/cloud.json");
  EXPECT_EQ(scan({"tavo-remote", "--cloud-config=/a.json", "--cloud-config", "/b.json"}), "/b.json");
  // Left without its file, the flag still counts, so the start stops instead of going on without it.
  EXPECT_EQ(scan({"tavo-remote", "--cloud-config"}), "");
  EXPECT_EQ(scan({"tavo-remote", "--cloud-config="}), "");
  EXPECT_NE(launch_args_help().find("--cloud-config FILE"), std::string_view::npos);
}

}  // namespace
}  // namespace tavo::app::startup::cloud_config_tests
