#include "remote/cloud/self_hosted_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::cloud {
namespace {

namespace fs = std::filesystem;
using proto::cloud::SelfHostedRelayNode;
using test::mode_of;
using test::put_file;
using test::slurp;

SelfHostedRelayNode saved_relay(std::string ws_url, std::optional<std::string> key = "relay-key-1234") {
  return {"sh-" + std::string(32, 'a'), "home", std::move(ws_url), std::move(key), std::nullopt};
}

class SelfHostedFiles : public ::testing::Test {
 protected:
  test::TempDir dir{"tavo-self-hosted"};
  fs::path data = dir.path() / "data";
  CloudCaches caches;
  SelfHostedAuthorities& trusted = caches.self_hosted_authorities;
};

// Under a umask of 0 both files still come out owner-only, hold their keys sealed, leave no
// temporary file behind and read back with the keys opened.
TEST_F(SelfHostedFiles, FilesAreOwnerOnlyWithSealedKeysThatReadBack) {
  const mode_t old = ::umask(0);
  const std::vector<SelfHostedRelayNode> relays = {saved_relay("wss://relay.example:8443/v1/x"),
                                                   saved_relay("wss://10.0.0.7:9000", std::nullopt)};
  const StandbySelfHostedConfig standby{"wss://node.example:17690", "room-1", "standby-key-5678"};
  const auto saved = save_self_hosted_relays(trusted, data, relays);
  const auto saved_standby = save_standby_self_hosted(trusted, data, standby);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved_standby) << saved_standby.error();

  for (const auto name : {kSelfHostedRelaysFile, kStandbySelfHostedFile}) {
    const fs::path path = data / name;
    EXPECT_EQ(mode_of(path), 0600u) << name;
    const std::string text = slurp(path);
    EXPECT_NE(text.find("\"access_token\": \"enc:v1:"), std::string::npos) << text;
    EXPECT_EQ(text.find("relay-key-1234"), std::string::npos) << text;
    EXPECT_EQ(text.find("standby-key-5678"), std::string::npos) << text;
  }
  EXPECT_TRUE(test::names_starting_with(data, ".self_hosted").empty());
  EXPECT_TRUE(test::names_starting_with(data, ".standby").empty());
  // The relay without a key is written with null and no pinned key.
  EXPECT_NE(slurp(data / kSelfHostedRelaysFile).find("\"access_token\": null"), std::string::npos);
  EXPECT_EQ(slurp(data / kSelfHostedRelaysFile).find("server_pubkey_hex"), std::string::npos);

  EXPECT_EQ(load_self_hosted_relays(trusted, data), relays);
  EXPECT_EQ(load_standby_self_hosted(trusted, data), standby);
}

// Files from before sealing, with plain keys, still read; a standby file of "ws_url" alone
// is that URL with an empty room and no key.
TEST_F(SelfHostedFiles, PlainKeysAndMinimalStandbyRead) {
  put_file(data / kSelfHostedRelaysFile,
           R"([{"id":"sh-1","name":"n","ws_url":"wss://r.example","access_token":"plain-key-1","extra":1}])");
  put_file(data / kStandbySelfHostedFile, R"({"ws_url":"ws://10.0.0.5:17690"})");
  const auto relays = load_self_hosted_relays(trusted, data);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].access_token, "plain-key-1");
  EXPECT_EQ(load_standby_self_hosted(trusted, data), (StandbySelfHostedConfig{"ws://10.0.0.5:17690", "", std::nullopt}));
  EXPECT_TRUE(trusted.trusts("wss://10.0.0.5:17690/v1/relay/a"));
}

// A file that does not read is kept aside whole, counts as absent, and trusts nothing.
TEST_F(SelfHostedFiles, DamagedFilesAreKeptAsideAndTrustNothing) {
  struct Case {
    std::string_view file;
    std::string content;
  };
  const Case cases[] = {
      {kSelfHostedRelaysFile, "[{\"id\":\"sh-1\""},
      {kSelfHostedRelaysFile, R"([{"id":"sh-1","name":"n","ws_url":"wss://r.example","access_token":"enc:v1:AAAA"}])"},
      {kSelfHostedRelaysFile, "[\xff]"},
      {kStandbySelfHostedFile, R"({"room_id":"r"})"},
      {kStandbySelfHostedFile, R"({"ws_url":"wss://a.example","ws_url":"wss://b.example"})"},
      {kStandbySelfHostedFile, R"({"ws_url":"wss://a.example","access_token":"enc:v1:broken"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove_all(data);
    ASSERT_TRUE(save_self_hosted_relays(trusted, data, {saved_relay("wss://r.example")}));
    ASSERT_TRUE(save_standby_self_hosted(trusted, data, {"wss://a.example", "", std::nullopt}));
    put_file(data / c.file, c.content);
    if (c.file == kSelfHostedRelaysFile) {
      EXPECT_TRUE(load_self_hosted_relays(trusted, data).empty());
      EXPECT_FALSE(trusted.trusts("wss://r.example/v1/relay/s"));
    } else {
      EXPECT_FALSE(load_standby_self_hosted(trusted, data).has_value());
      EXPECT_FALSE(trusted.trusts("wss://a.example/v1/relay/s"));
    }
    const auto aside = test::names_starting_with(data, std::string(c.file) + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(data / aside[0]), c.content);
    EXPECT_FALSE(fs::exists(data / c.file));
  }
}

// A save that fails leaves the old file and the trusted set as they were.
TEST_F(SelfHostedFiles, FailedSaveChangesNeitherFileNorTrust) {
  ASSERT_TRUE(save_self_hosted_relays(trusted, data, {saved_relay("wss://old.example")}));
  const std::string before = slurp(data / kSelfHostedRelaysFile);
  // The master key cannot be read, so no key can be sealed.
  fs::remove(data / ".host_pin_master.key");
  fs::create_directory(data / ".host_pin_master.key");
  EXPECT_FALSE(save_self_hosted_relays(trusted, data, {saved_relay("wss://new.example")}));
  EXPECT_FALSE(save_standby_self_hosted(trusted, data, {"wss://node.example", "", "standby-key-5678"}));
  EXPECT_EQ(slurp(data / kSelfHostedRelaysFile), before);
  EXPECT_FALSE(fs::exists(data / kStandbySelfHostedFile));
  EXPECT_TRUE(trusted.trusts("wss://old.example/v1/relay/a"));
  EXPECT_FALSE(trusted.trusts("wss://new.example/v1/relay/a"));
  EXPECT_FALSE(trusted.trusts("wss://node.example/v1/relay/a"));
}

// Trust is what the saved files name: host and port, case-blind, withdrawn when the relay
// is removed or the private node cleared.
TEST_F(SelfHostedFiles, TrustFollowsTheSavedFiles) {
  ASSERT_TRUE(save_self_hosted_relays(trusted, data,
                                      {saved_relay("wss://[FD00::AB]:8443/v1/x"), saved_relay("wss://192.168.1.20:8443"),
                                       saved_relay(""), saved_relay("wss://")}));
  EXPECT_TRUE(trusted.trusts("ws://[fd00::ab]:8443/other"));
  EXPECT_FALSE(trusted.trusts("ws://[fd00::ab]:8444"));
  EXPECT_TRUE(trusted.trusts("wss://192.168.1.20:8443/v1/relay/s"));
  EXPECT_FALSE(trusted.trusts("wss://192.168.1.20/v1/relay/s"));
  EXPECT_FALSE(trusted.trusts(""));
  // Trust is the owner's: caches the files were not read into trust nothing.
  EXPECT_FALSE(CloudCaches{}.self_hosted_authorities.trusts("wss://192.168.1.20:8443/v1/relay/s"));
  // The relay guard admits the configured LAN relay, and only as a self-hosted one.
  EXPECT_TRUE(is_relay_open_target_allowed(caches, "https://cloud.example", "wss://192.168.1.20:8443/v1/relay/s",
                                           true, std::nullopt, false));
  EXPECT_FALSE(is_ssrf_internal_ws_target("wss://192.168.1.20:8443/v1/relay/s", trusted));
  EXPECT_TRUE(is_ssrf_internal_ws_target("wss://192.168.1.20:8443/v1/relay/s"));

  ASSERT_TRUE(save_standby_self_hosted(trusted, data, {"wss://10.1.2.3:17690", "", "standby-key-5678"}));
  ASSERT_TRUE(save_self_hosted_relays(trusted, data, {saved_relay("wss://[fd00::ab]:8443")}));
  EXPECT_FALSE(trusted.trusts("wss://192.168.1.20:8443/v1/relay/s"));
  EXPECT_FALSE(is_relay_open_target_allowed(caches, "https://cloud.example", "wss://192.168.1.20:8443/v1/relay/s",
                                            true, std::nullopt, false));
  EXPECT_TRUE(trusted.trusts("wss://10.1.2.3:17690/v1/relay/s"));
  EXPECT_TRUE(clear_standby_self_hosted(trusted, data));
  EXPECT_FALSE(fs::exists(data / kStandbySelfHostedFile));
  EXPECT_FALSE(trusted.trusts("wss://10.1.2.3:17690/v1/relay/s"));
  EXPECT_TRUE(trusted.trusts("wss://[fd00::ab]:8443/v1/relay/s"));
}

TEST(SelfHostedTls, PlainWebSocketsOnlyOnThisDevice) {
  const struct {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"ws://192.168.1.20:17690", false}, {"ws://relay.example:17690", false}, {"ws://127.0.0.1.example:1", false},
      {"ws://127.0.0.1:17690", true},     {"ws://localhost:17690", true},     {"ws://[::1]:17690", true},
      {"wss://192.168.1.20:17690", true}, {"wss://relay.example", true},
  };
  for (const auto& c : cases) {
    const auto r = require_tls_off_device(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!c.ok && !r) EXPECT_EQ(r.error(), kSelfHostedTlsRequired);
  }
}

}  // namespace
}  // namespace tavo::remote::cloud
