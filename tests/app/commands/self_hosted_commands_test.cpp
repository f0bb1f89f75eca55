// The self-hosted relay and private-cloud commands as the page calls them: TLS required
// off this device, keys never shown, trust withdrawn from the relay guard with the relay,
// damaged files kept aside with the host's flag and binding following what remains.
#include "app/commands/self_hosted_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "app/agent_host/local_agent_host.hpp"
#include "app/state/cloud_seams.hpp"
#include "command_test_support.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
namespace rc = remote::cloud;
using test::slurp;

constexpr std::string_view kSelfHostedKey = "home-relay-key-42";

class SelfHostedCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    if (state) state->agent_host->stop_lan_listener();
  }

  void build() {
    state = test::isolated_state(dir.path());
    call = std::make_unique<test::CommandCaller>(state);
  }
  bool enforced() const { return state->agent_host->status_view().self_hosted_security_enforced; }
  /// Whether the state's relay guard trusts the authority of `url` as a saved relay's.
  bool trusts(std::string_view url) const { return state->cloud_caches->self_hosted_authorities.trusts(url); }
  std::optional<std::string> bound() const { return state->agent_host->bound_account_user_id(); }
  std::string add(std::string_view name, std::string_view url, std::string_view key = kSelfHostedKey) const {
    return (*call)("add_self_hosted_relay", R"({"name":")" + std::string(name) + R"(","wsUrl":")" + std::string(url) +
                                                R"(","accessToken":")" + std::string(key) + R"("})");
  }

  test::TempDir dir{"tavo-self-hosted-cmd"};
  fs::path data = dir.path() / "data";
  std::shared_ptr<RemoteAppState> state;
  std::unique_ptr<test::CommandCaller> call;
  // What the test writes or reads of the files directly trusts nothing of the state's.
  rc::SelfHostedAuthorities files_only_;
};

// A plain ws:// relay on the LAN is refused before anything is stored; one on this device
// and a wss:// one on the LAN are added; the page sees neither key.
TEST_F(SelfHostedCommands, PlainRelayOffThisDeviceIsRefusedAndKeysAreNeverShown) {
  build();
  EXPECT_EQ(add("lan", "ws://192.168.1.20:17690"), "ERR " + std::string(rc::kSelfHostedTlsRequired));
  EXPECT_EQ(add("lan", "192.168.1.20"), "ERR " + std::string(rc::kSelfHostedTlsRequired));
  EXPECT_FALSE(fs::exists(data / rc::kSelfHostedRelaysFile));
  EXPECT_FALSE(enforced());

  const std::string one = add("here", "ws://127.0.0.1:17690");
  ASSERT_FALSE(one.starts_with("ERR")) << one;
  const std::string two = add(" ", "wss://192.168.1.20:8443");
  ASSERT_FALSE(two.starts_with("ERR")) << two;
  EXPECT_TRUE(enforced());

  for (const std::string& answer : {two, (*call)("list_self_hosted_relays")}) {
    EXPECT_EQ(answer.find(kSelfHostedKey), std::string::npos) << answer;
    const auto list = boost::json::parse(answer).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("name"), "here");
    EXPECT_EQ(list[1].at("name"), "wss://192.168.1.20:8443");
    for (const auto& relay : list) {
      EXPECT_TRUE(relay.at("access_token").is_null());
      EXPECT_EQ(relay.at("has_key"), true);
      EXPECT_TRUE(relay.at("id").as_string().starts_with("sh-"));
    }
  }
  EXPECT_EQ(slurp(data / rc::kSelfHostedRelaysFile).find(kSelfHostedKey), std::string::npos);
  EXPECT_EQ(rc::load_self_hosted_relays(files_only_, data)[1].access_token, kSelfHostedKey);
  EXPECT_EQ(add("short", "wss://r.example", "short"),
            "ERR " + proto::cloud::validate_self_hosted_access_key("short").error());
}

// Removing a relay withdraws its trust from the relay guard; the last one turns the flag off.
TEST_F(SelfHostedCommands, RemovedRelayIsNoLongerAdmitted) {
  build();
  const std::string url = "wss://192.168.1.20:8443/v1/relay/s1";
  const auto list = boost::json::parse(add("lan", "wss://192.168.1.20:8443")).as_array();
  EXPECT_TRUE(
      rc::is_relay_open_target_allowed(*state->cloud_caches, "https://cloud.example", url, true, std::nullopt, false));
  EXPECT_TRUE(trusts(url));

  const std::string id(list[0].at("id").as_string());
  EXPECT_EQ((*call)("remove_self_hosted_relay", R"({"id":"sh-unknown"})").size() > 2, true);
  EXPECT_TRUE(trusts(url));
  EXPECT_EQ((*call)("remove_self_hosted_relay", R"({"id":")" + id + R"("})"), "[]");
  EXPECT_FALSE(trusts(url));
  EXPECT_FALSE(
      rc::is_relay_open_target_allowed(*state->cloud_caches, "https://cloud.example", url, true, std::nullopt, false));
  EXPECT_FALSE(enforced());
}

// A relay list that exists but cannot be read is never overwritten by an edit: the add
// fails and the host's flag stays as it was.
TEST_F(SelfHostedCommands, UnreadableListIsNotOverwritten) {
  build();
  ASSERT_FALSE(add("one", "wss://one.example").starts_with("ERR"));
  fs::remove(data / rc::kSelfHostedRelaysFile);
  test::put_file(data / rc::kSelfHostedRelaysFile / "kept", "x");
  EXPECT_TRUE(add("two", "wss://two.example").starts_with("ERR"));
  EXPECT_TRUE((*call)("remove_self_hosted_relay", R"({"id":"sh-x"})").starts_with("ERR"));
  EXPECT_EQ(slurp(data / rc::kSelfHostedRelaysFile / "kept"), "x");
  EXPECT_TRUE(enforced());
  EXPECT_FALSE(trusts("wss://two.example/v1/relay/s"));
}

// At start a damaged file counts as absent: the flag and the private scope binding follow
// the file that remains.
TEST_F(SelfHostedCommands, DamagedFilesAtStartLeaveWhatRemains) {
  ASSERT_TRUE(
      rc::save_standby_self_hosted(files_only_, data, {"wss://node.example:17690", "", std::string(kSelfHostedKey)}));
  test::put_file(data / rc::kSelfHostedRelaysFile, "[not json");
  build();
  EXPECT_TRUE(enforced());
  EXPECT_EQ(bound(), private_node_scope_id(kSelfHostedKey));
  EXPECT_EQ(test::names_starting_with(data, std::string(rc::kSelfHostedRelaysFile) + ".damaged-").size(), 1u);
  EXPECT_EQ((*call)("list_self_hosted_relays"), "[]");
  state->agent_host->stop_lan_listener();

  test::put_file(data / rc::kStandbySelfHostedFile, "{\"room_id\":1}");
  build();
  EXPECT_FALSE(enforced());
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_EQ(test::names_starting_with(data, std::string(rc::kStandbySelfHostedFile) + ".damaged-").size(), 1u);
  EXPECT_FALSE(trusts("wss://node.example:17690/v1/relay/s"));
}

// The status names the node and whether it has a key; clearing it deletes the file, unbinds
// the host and withdraws the node's trust.
TEST_F(SelfHostedCommands, PrivateCloudStatusAndClear) {
  ASSERT_TRUE(
      rc::save_standby_self_hosted(files_only_, data, {"wss://10.0.0.5:17690", "", std::string(kSelfHostedKey)}));
  build();
  const auto status = boost::json::parse((*call)("get_private_cloud_config")).as_object();
  EXPECT_EQ(boost::json::serialize(status),
            boost::json::serialize(boost::json::object{{"enabled", true},
                                                       {"ws_url", "wss://10.0.0.5:17690"},
                                                       {"has_key", true},
                                                       {"peer_code", *derive_peer_code(state->device_id)},
                                                       {"device_id", state->device_id}}));
  EXPECT_EQ(bound(), private_node_scope_id(kSelfHostedKey));
  EXPECT_TRUE(trusts("wss://10.0.0.5:17690/v1/relay/s"));

  const auto cleared = boost::json::parse((*call)("clear_private_cloud_config")).as_object();
  EXPECT_EQ(cleared.at("enabled"), false);
  EXPECT_EQ(cleared.at("ws_url"), "");
  EXPECT_EQ(cleared.at("has_key"), false);
  EXPECT_FALSE(fs::exists(data / rc::kStandbySelfHostedFile));
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_FALSE(enforced());
  EXPECT_FALSE(trusts("wss://10.0.0.5:17690/v1/relay/s"));
}

// A clear whose file cannot be removed reports it and changes nothing: the next start
// would read the node from the file again, so the node stays configured, bound and trusted.
TEST_F(SelfHostedCommands, AClearThatCannotRemoveTheFileFailsAndKeepsTheNode) {
  ASSERT_TRUE(
      rc::save_standby_self_hosted(files_only_, data, {"wss://10.0.0.5:17690", "", std::string(kSelfHostedKey)}));
  build();
  const std::string before = (*call)("get_private_cloud_config");
  // What cannot be removed: a folder with something in it where the file was.
  fs::remove(data / rc::kStandbySelfHostedFile);
  test::put_file(data / rc::kStandbySelfHostedFile / "kept", "x");

  const std::string answer = (*call)("clear_private_cloud_config");
  EXPECT_TRUE(answer.starts_with("ERR PRIVATE_CLOUD_CLEAR_FAILED: standby_self_hosted.json could not be removed"))
      << answer;
  EXPECT_NE(answer.find("clear it again"), std::string::npos) << answer;
  EXPECT_EQ((*call)("get_private_cloud_config"), before);
  EXPECT_EQ(bound(), private_node_scope_id(kSelfHostedKey));
  EXPECT_TRUE(enforced());
  EXPECT_TRUE(trusts("wss://10.0.0.5:17690/v1/relay/s"));

  // Once it can be removed, the clear goes through.
  fs::remove_all(data / rc::kStandbySelfHostedFile);
  const auto cleared = boost::json::parse((*call)("clear_private_cloud_config")).as_object();
  EXPECT_EQ(cleared.at("enabled"), false);
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_FALSE(trusts("wss://10.0.0.5:17690/v1/relay/s"));
}

// A host bound to a private scope answers LAN probes without an account hint; one bound to
// an account gives its hint.
TEST_F(SelfHostedCommands, PrivateScopeHostBeaconsNoHint) {
  build();
  state->agent_host->set_bound_user_id(private_node_scope_id(kSelfHostedKey));
  EXPECT_EQ(state->agent_host->discovery_beacon(17582).account_id_hint, std::nullopt);
  state->agent_host->set_bound_user_id("user-1");
  EXPECT_EQ(state->agent_host->discovery_beacon(17582).account_id_hint, proto::cloud::account_hint_for_user("user-1"));
}

// Update queries go only to official clouds; account traffic to the stored cloud.
TEST_F(SelfHostedCommands, CloudBaseUrls) {
  build();
  rc::CloudTrustSettings trust = rc::cloud_trust_settings();
  trust.official_api_url = "https://api.official.example";
  trust.official_cloud_url = "https://www.official.example";
  trust.official_rc_centre_url = "https://rc.official.example";
  rc::set_cloud_trust_settings(trust);
  const struct {
    std::optional<std::string> stored;
    std::string active, update;
  } cases[] = {
      {std::nullopt, "https://api.official.example", "https://api.official.example"},
      {"  ", "https://api.official.example", "https://api.official.example"},
      {"HTTPS://WWW.OFFICIAL.EXAMPLE/", "HTTPS://WWW.OFFICIAL.EXAMPLE/", "HTTPS://WWW.OFFICIAL.EXAMPLE/"},
      {"https://cloud.other.example", "https://cloud.other.example", "https://api.official.example"},
  };
  for (const auto& c : cases) {
    {
      AccountSessionView held = state->account.view();
      held.cloud_url = c.stored;
      state->account.hold(held);
    }
    EXPECT_EQ(active_cloud_base_url(state->account), c.active);
    EXPECT_EQ(official_update_cloud_base_url(state->account), c.update);
  }
  EXPECT_FALSE(is_pure_self_hosted_or_community_mode(state->account, state->data_dir));
  ASSERT_FALSE(add("r", "wss://r.example").starts_with("ERR"));
  EXPECT_TRUE(is_pure_self_hosted_or_community_mode(state->account, state->data_dir));
  {
    AccountSessionView held = state->account.view();
    held.signed_in = true;
    state->account.hold(held);
  }
  EXPECT_FALSE(is_pure_self_hosted_or_community_mode(state->account, state->data_dir));
  rc::set_cloud_trust_settings({});
}

}  // namespace
}  // namespace tavo::app::commands
