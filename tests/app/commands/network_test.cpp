// The LAN scan against the local host's real discovery responder (on a test port, and on
// the standard port inside a network namespace of its own), and the network reset over
// real sessions with the local host.
#include "app/commands/network.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/answers.hpp"
#include "app/commands/async_command_fixture.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/connect/host_sessions.hpp"
#include "app/commands/live_shell.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/nic_hash.hpp"
#include "app/trust_test_cloud.hpp"
#include "base/runtime.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "remote/client/client_fast_path.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "app/startup/recording_events.hpp"
#include "support/netns_runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands::network_test {
namespace {

using namespace std::chrono_literals;
using proto::records::DynamicNetworkProfile;
using proto::records::LanDiscoveryBeacon;
using remote::client::TrpRemoteClient;

using test::eventually;

proto::records::DeviceMeshLease lease_of(std::string user_id) {
  proto::records::DeviceMeshLease lease;
  lease.user_id = std::move(user_id);
  return lease;
}

// ---- Which hosts are offered -----------------------------------------------------------

TEST(AccountHintForUser, IsTheFirstEightBytesOfTheIdsSha256) {
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de ...
  EXPECT_EQ(proto::cloud::account_hint_for_user("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(proto::cloud::account_hint_for_user(""), "e3b0c44298fc1c14");
}

TEST(LanPeerOffered, SameAccountAlwaysElsePinRequiredNeverSelf) {
  struct Case {
    const char* what;
    std::string host_id;
    std::optional<std::string> beacon_hint;
    bool requires_pin;
    std::optional<std::string> own_hint;
    bool offered;
  };
  const Case kCases[] = {
      {"self, though it asks for a PIN", "me", std::nullopt, true, std::nullopt, false},
      {"self of the same account", "me", "aa", false, "aa", false},
      {"no hints, PIN", "h", std::nullopt, true, std::nullopt, true},
      {"no hints, no PIN", "h", std::nullopt, false, std::nullopt, false},
      {"same account, no PIN", "h", "aa", false, "aa", true},
      {"same account, PIN", "h", "aa", true, "aa", true},
      {"other account, PIN", "h", "bb", true, "aa", false},
      {"host without hint, PIN", "h", std::nullopt, true, "aa", true},
      {"host without hint, no PIN", "h", std::nullopt, false, "aa", false},
      {"signed out, host of an account, PIN", "h", "bb", true, std::nullopt, true},
      {"signed out, host of an account, no PIN", "h", "bb", false, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    LanDiscoveryBeacon b;
    b.host_id = c.host_id;
    b.account_id_hint = c.beacon_hint;
    b.requires_pin = c.requires_pin;
    EXPECT_EQ(lan_peer_offered(b, "me", c.own_hint), c.offered);
  }
}

TEST(LanScanAccountHint, LeaseFirstThenThePrivateCloudKey) {
  test::TempDir dir{"tavo-scan-hint"};
  auto state = test::isolated_state(dir.path());
  EXPECT_EQ(lan_scan_account_hint(*state), std::nullopt);

  StandbySelfHostedConfig standby{"wss://relay.example", "room", " \t "};
  state->account.set_standby(standby);
  EXPECT_EQ(lan_scan_account_hint(*state), std::nullopt);
  standby.access_token.reset();
  state->account.set_standby(standby);
  EXPECT_EQ(lan_scan_account_hint(*state), std::nullopt);
  standby.access_token = " key-1 ";
  state->account.set_standby(standby);
  EXPECT_EQ(lan_scan_account_hint(*state), proto::cloud::account_hint_for_user(private_node_scope_id("key-1")));

  AccountSessionView account = state->account.view();
  account.lease = lease_of("user-1");
  state->account.hold(account);
  EXPECT_EQ(lan_scan_account_hint(*state), proto::cloud::account_hint_for_user("user-1"));
}

// ---- The scan against the local host's responder -------------------------------------

class LanScan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "lan-scan-test");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    RemoteAppStateOptions o;
    o.start_mesh_agent = false;
    o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
      c.home = dir_.path() / "host-home";
      c.discovery_port = 0;
      c.on_discovery_bound = [this](std::uint16_t p) { discovery_port_ = p; };
    };
    host_ = RemoteAppState::build(dir_.path() / "host", std::move(o));
    scanner_ = test::isolated_state(dir_.path() / "scanner");
    Runtime::Enter enter(rt_.get());
    ASSERT_NE(host_->agent_host->start_lan_listener(0, "127.0.0.1"), 0);
    ASSERT_TRUE(eventually([&] { return discovery_port_.load() != 0; }));
  }
  void TearDown() override {
    host_->agent_host->stop_lan_listener();
    rt_.reset();
  }

  void host_asks_for_pin(bool pin) {
    host_->agent_host->set_security_pin(pin ? std::optional<std::string_view>("246810") : std::nullopt);
    host_->agent_host->set_security_options(false, false, std::nullopt);
  }
  std::vector<std::string> scan_from(RemoteAppState& state) {
    auto done = boost::asio::co_spawn(boost::asio::make_strand(rt_->executor()), scan_lan_hosts_inner(state, 400, discovery_port_.load()),
                                      boost::asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) return {"<no end>"};
    std::vector<std::string> ids;
    for (const auto& p : done.get()) ids.push_back(p.beacon.host_id);
    return ids;
  }

  test::TempDir dir_{"tavo-lan-scan"};
  std::unique_ptr<Runtime> rt_;
  std::atomic<std::uint16_t> discovery_port_{0};
  std::shared_ptr<RemoteAppState> host_;
  std::shared_ptr<RemoteAppState> scanner_;
};

TEST_F(LanScan, OffersTheHostsThisUserMayConnectTo) {
  const std::vector<std::string> found{host_->device_id};
  const std::vector<std::string> none;
  struct Case {
    const char* what;
    bool pin;
    std::optional<std::string> host_account;
    std::optional<std::string> scanner_account;
    bool offered;
  };
  const Case kCases[] = {
      {"signed out: a host asking for a PIN", true, std::nullopt, std::nullopt, true},
      {"signed out: a host without PIN", false, std::nullopt, std::nullopt, false},
      {"signed out: a PIN host of an account", true, "user-2", std::nullopt, true},
      {"same account without PIN", false, "user-1", "user-1", true},
      {"other account, even with a PIN", true, "user-2", "user-1", false},
      {"a host of no account asking for a PIN", true, std::nullopt, "user-1", true},
      {"a host of no account without PIN", false, std::nullopt, "user-1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    host_asks_for_pin(c.pin);
    host_->agent_host->set_bound_user_id(c.host_account);
    AccountSessionView account = scanner_->account.view();
    account.lease = c.scanner_account ? std::optional(lease_of(*c.scanner_account)) : std::nullopt;
    scanner_->account.hold(account);
    EXPECT_EQ(scan_from(*scanner_), c.offered ? found : none);
  }
}

TEST_F(LanScan, NeverOffersThisDeviceItself) {
  host_asks_for_pin(true);
  ASSERT_EQ(scan_from(*scanner_), std::vector<std::string>{host_->device_id});
  EXPECT_EQ(scan_from(*host_), std::vector<std::string>{});
}

TEST_F(LanScan, APrivateNodeHostBeaconsNoHintOfItsKeyAndIsListedForItsPin) {
  // The scope id derives from the access key: its hint on the LAN would let anyone
  // listening test guesses of the key offline.
  host_->agent_host->set_bound_user_id(private_node_scope_id("room-key"));
  scanner_->account.set_standby(StandbySelfHostedConfig{"wss://relay.example", "room", "room-key"});
  host_asks_for_pin(false);
  EXPECT_TRUE(scan_from(*scanner_).empty());
  host_asks_for_pin(true);
  EXPECT_EQ(scan_from(*scanner_), std::vector<std::string>{host_->device_id});
}

// The command itself, on the standard discovery port and with its default time, in a
// namespace where nothing else answers.
TEST(LanScanCommand, FindsTheHostOnTheStandardPort) {
  TAVO_NETNS_OR_SKIP(ns, "lanscan");
  test::NsRuntime rt(*ns);
  test::TempDir dir{"tavo-lan-scan-ns"};
  RemoteAppStateOptions o;
  o.start_mesh_agent = false;
  std::atomic<std::uint16_t> discovery_port{0};
  o.adjust_agent_host = [&](LocalAgentHostConfig& c) {
    c.home = dir.path() / "host-home";
    c.on_discovery_bound = [&](std::uint16_t p) { discovery_port = p; };
  };
  auto host = RemoteAppState::build(dir.path() / "host", std::move(o));
  host->agent_host->set_security_pin("246810");
  std::uint16_t trp_port = 0;
  rt.with_current([&] { trp_port = host->agent_host->start_lan_listener(0, "127.0.0.1"); });
  ASSERT_NE(trp_port, 0);
  // The responder listens before the scan asks.
  ASSERT_TRUE(eventually([&] { return discovery_port.load() != 0; }));
  EXPECT_EQ(discovery_port.load(), 17588);

  auto handles = std::make_shared<CommandHandles>();
  handles->set_state(test::isolated_state(dir.path() / "scanner"));
  const CommandDispatcher dispatcher(handles, built_sync_bodies(), built_async_bodies());
  const std::string answer =
      test::answer_text(test::run_async_command(dispatcher, "scan_lan_hosts", "{}", rt.runtime().executor()));
  ASSERT_FALSE(answer.starts_with("ERR")) << answer;
  const auto peers = boost::json::parse(answer).as_array();
  ASSERT_EQ(peers.size(), 1u) << answer;
  EXPECT_EQ(peers[0].at("addr").as_string(), "127.0.0.1:17588");
  const auto& beacon = peers[0].at("beacon");
  EXPECT_EQ(beacon.at("host_id").as_string(), host->device_id);
  EXPECT_EQ(beacon.at("trp_port").as_int64(), trp_port);
  EXPECT_EQ(beacon.at("requires_pin").as_bool(), true);
  host->agent_host->stop_lan_listener();
}

// ---- The network reset ----------------------------------------------------------------

class CountingMesh final : public CloudMeshHandle {
 public:
  bool is_auth_expired() const override { return false; }
  std::optional<MeshProfile> latest_profile() const override { return std::nullopt; }
  void shutdown() override {}
  void reconnect_now() override { ++reconnects; }
  std::atomic<int> reconnects{0};
};

class NetworkReset : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    state().account.adopt_mesh_agent(mesh_);
    handles_->set_state(state_);
  }
  void TearDown() override {
    handles_->set_state(nullptr);
    ConnectedStateFixture::TearDown();
  }
  std::string reset(std::string_view payload) {
    return test::answer_text(test::run_async_command(*dispatcher_, "reset_remote_network_stack", payload,
                                                     rt_->executor()));
  }
  std::vector<std::string> client_ids() {
    std::vector<std::string> ids;
    for (const auto& [id, c] : state().clients->entries()) ids.push_back(id);
    return ids;
  }

  std::shared_ptr<CountingMesh> mesh_ = std::make_shared<CountingMesh>();
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
};

TEST_F(NetworkReset, OnlyIfChangedSkipsWhileTheAddressesStayTheSame) {
  auto live = connect();
  put_client("h1", live);
  connect::record_silent_upgrade_failure(state().silent_upgrade_backoff, "h1");
  // The addresses are those the state was built with.
  EXPECT_EQ(reset(R"({"onlyIfNicChanged":true})"), "false");
  EXPECT_EQ(client_ids(), std::vector<std::string>{"h1"});
  EXPECT_TRUE(state().silent_upgrade_backoff.get("h1").has_value());
  EXPECT_EQ(mesh_->reconnects.load(), 0);
  EXPECT_EQ(state().local_nic_hash.load(), compute_local_nic_hash_uncached());

  for (std::string_view payload : {R"({})", R"({"onlyIfNicChanged":false})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(reset(payload), "true");
  }
  EXPECT_TRUE(state().silent_upgrade_backoff.size() == 0);
  EXPECT_EQ(mesh_->reconnects.load(), 2);
  EXPECT_EQ(client_ids(), std::vector<std::string>{"h1"});
  EXPECT_TRUE(live->is_connected());

  // A stored hash of 0 was never computed, and a different one means the network moved:
  // both reset, and the fresh hash is stored either way.
  for (std::uint64_t stored : {std::uint64_t{0}, compute_local_nic_hash_uncached() ^ 1}) {
    state().local_nic_hash = stored;
    EXPECT_EQ(reset(R"({"onlyIfNicChanged":true})"), "true");
    EXPECT_EQ(state().local_nic_hash.load(), compute_local_nic_hash_uncached());
  }
  EXPECT_EQ(reset(R"({"onlyIfNicChanged":true})"), "false");
  live->disconnect();
}

TEST_F(NetworkReset, EvictsTheNamedAndTheDeadAndRebindsTheRest) {
  auto named = connect();
  auto kept = connect();
  auto dead = connect();
  put_client("h1", named);
  put_client("h2", kept);
  put_client("h3", dead);
  dead->disconnect();
  ASSERT_TRUE(eventually([&] { return !dead->is_connected(); }));
  ASSERT_TRUE(eventually([&] { return kept->fast_path() != nullptr; }));
  const auto fast_path = kept->fast_path();
  const auto socket = fast_path->endpoint()->socket();
  const std::uint32_t notices = fast_path->endpoint()->rebind_notice().value();

  EXPECT_EQ(reset(R"({"evictHostId":"  h1 "})"), "true");
  EXPECT_EQ(client_ids(), std::vector<std::string>{"h2"});
  EXPECT_TRUE(eventually([&] { return !named->is_connected(); }));
  EXPECT_TRUE(kept->is_connected());
  EXPECT_TRUE(eventually([&] { return fast_path->endpoint()->rebind_notice().value() > notices; }));
  EXPECT_NE(fast_path->endpoint()->socket(), socket);
  EXPECT_EQ(mesh_->reconnects.load(), 1);
  // The dead one is still reported to the front end by the next eviction.
  test::RecordingEvents events;
  evict_kicked_remote_hosts(state(), events);
  EXPECT_EQ(events.events(),
            (std::vector<test::RecordingEvents::Event>{{"remote-host-transport-dropped", R"({"host_id":"h3"})"}}));

  // Blanks name nobody.
  EXPECT_EQ(reset(R"({"evictHostId":" \t "})"), "true");
  EXPECT_EQ(client_ids(), std::vector<std::string>{"h2"});
  EXPECT_TRUE(kept->is_connected());
  kept->disconnect();
}

TEST_F(NetworkReset, EveryNetworkCommandThroughTheWebShell) {
  put_client("h1", connect());
  test::LiveShell shell(rt_->executor(), dispatcher_);
  const auto profile = boost::json::serialize(record_value(remote::net_profile::active_network_profile()));
  const test::ShellStep kSteps[] = {
      {"reset_remote_network_stack", R"({"onlyIfNicChanged":true})", 200, "false"},
      {"reset_remote_network_stack", R"({"evictHostId":"h1"})", 200, "true"},
      {"reset_remote_network_stack", R"({"onlyIfNicChanged":"yes"})", 400,
       "invalid args `onlyIfNicChanged` for command `reset_remote_network_stack`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"scan_lan_hosts", R"({"timeoutMs":-1})", 400,
       "invalid args `timeoutMs` for command `scan_lan_hosts`: invalid value: integer `-1`, expected u64"},
      // No cloud is configured, so there is none to ask: nothing leaves this machine.
      {"sync_dynamic_network_profile", "{}", 400, "CLOUD_NOT_CONFIGURED: no cloud base URL is configured"},
  };
  shell.expect_answers(kSteps);
  EXPECT_TRUE(client_ids().empty());
  // What the scan hears on this machine's network is not the test's to know; its form is.
  const auto scanned = shell.invoke("scan_lan_hosts", R"({"timeoutMs":80})");
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_TRUE(boost::json::parse(scanned.body).is_array()) << scanned.body;
}

// ---- The network profile ---------------------------------------------------------------

class ProfileSync : public test::AsyncCommandFixture {
 protected:
  void TearDown() override {
    remote::net_profile::apply_network_profile(profile_before_, true);
    remote::cloud::set_cloud_trust_settings(trust_before_);
    AsyncCommandFixture::TearDown();
  }
  void use_cloud_url(std::optional<std::string> url) {
    AccountSessionView held = state_->account.view();
    held.cloud_url = std::move(url);
    state_->account.hold(held);
  }
  static std::string json_of(const DynamicNetworkProfile& profile) {
    return boost::json::serialize(record_value(profile));
  }

  const remote::cloud::CloudTrustSettings trust_before_ = remote::cloud::cloud_trust_settings();
  const DynamicNetworkProfile profile_before_ = remote::net_profile::active_network_profile();
  test::TestCloud cloud_;
};

TEST_F(ProfileSync, TheAccountsCloudElseTheOfficialOneAndEachFailureByItsText) {
  test::trust_only_test_cloud(cloud_, dir_);
  constexpr const char* kRoute = "GET /v1/public/network-profile";
  DynamicNetworkProfile changed = profile_before_;
  changed.revision = profile_before_.revision + 1;
  changed.lan_head_start_ms = profile_before_.lan_head_start_ms + 17;
  cloud_.script(kRoute, {test::ScriptedReply::json(200, json_of(changed)), test::ScriptedReply::json(503, "{}"),
                         test::ScriptedReply::json(200, R"({"revision":"two"})")});
  use_cloud_url(cloud_.base_url());
  const std::string answered = call("sync_dynamic_network_profile");
  ASSERT_FALSE(answered.starts_with("ERR")) << answered;
  EXPECT_EQ(boost::json::parse(answered).at("lan_head_start_ms"), changed.lan_head_start_ms);
  EXPECT_EQ(remote::net_profile::active_network_profile().lan_head_start_ms, changed.lan_head_start_ms);
  EXPECT_EQ(call("sync_dynamic_network_profile"), "ERR network profile HTTP 503 Service Unavailable");
  const std::string unreadable = call("sync_dynamic_network_profile");
  EXPECT_TRUE(unreadable.starts_with("ERR invalid network profile JSON: ")) << unreadable;
  EXPECT_EQ(cloud_.requests_to(kRoute).size(), 3u);

  // A blank cloud URL asks the official API, as the configuration names it.
  auto trust = remote::cloud::cloud_trust_settings();
  trust.official_api_url = cloud_.base_url();
  remote::cloud::set_cloud_trust_settings(trust);
  cloud_.script(kRoute, test::ScriptedReply::json(200, json_of(profile_before_)));
  use_cloud_url(" \t");
  EXPECT_FALSE(call("sync_dynamic_network_profile").starts_with("ERR"));
  EXPECT_EQ(cloud_.requests_to(kRoute).size(), 4u);

  use_cloud_url("https://127.0.0.1:1");
  const std::string unreachable = call("sync_dynamic_network_profile");
  EXPECT_TRUE(unreachable.starts_with("ERR network profile fetch failed: ")) << unreachable;
}

}  // namespace
}  // namespace tavo::app::commands::network_test
