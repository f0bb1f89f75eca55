// Building the application state from data directories: the device id file, the account
// with its temporary trust, the cloud session (through its seam, with a clock the test
// sets), the private-cloud binding and the process-wide settings construction feeds.
#include "app/state/remote_app_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "account_fixture.hpp"
#include "app/state/account_session.hpp"
#include "app/state/nic_hash.hpp"
#include "base/hex.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/vault/bookmarks.hpp"
#include "support/host_signed_lease.hpp"
#include "support/python_vectors.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

constexpr std::uint64_t kNow = 1'700'000'100'000;

struct Spawned {
  std::string cloud_url, access_token;
  MeshDeviceRegistration registration;
};

class InertMesh : public CloudMeshHandle {
 public:
  bool is_auth_expired() const override { return false; }
  std::optional<MeshProfile> latest_profile() const override { return std::nullopt; }
  void shutdown() override {}
};

/// A data directory of its own, and what the cloud seams should answer for it.
class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_trust_ = remote::cloud::cloud_trust_settings();
    remote::cloud::CloudTrustSettings trust;
    trust.clouds = {{"https://cloud.example.com", authority_.pubkey_hex()}};
    remote::cloud::set_cloud_trust_settings(trust);
  }
  void TearDown() override {
    remote::cloud::set_cloud_trust_settings(saved_trust_);
  }

  static constexpr std::string_view kDeviceId = "tcremote-00aa11bb22cc";
  static constexpr std::uint8_t kHostSeedByte = 0x42;

  /// The device id and host key the state will find, so that a lease can name them.
  std::string own_device() {
    fs::create_directories(data_dir());
    put_file(file("device-id.txt"), std::string(kDeviceId));
    put_file(file("host_ed25519.key"), std::string(32, static_cast<char>(kHostSeedByte)));
    const std::array<std::uint8_t, 32> seed = [] {
      std::array<std::uint8_t, 32> s{};
      s.fill(kHostSeedByte);
      return s;
    }();
    return hex_encode(ed25519_from_seed(seed)->public_key);
  }

  /// A lease of user "u-1" that the trusted cloud signed for this device.
  proto::records::DeviceMeshLease own_lease(std::uint64_t issued_at_ms, std::uint64_t expires_at_ms) {
    auto lease = authority_.lease("u-1", own_device(), issued_at_ms, expires_at_ms);
    lease.device_id = std::string(kDeviceId);
    lease.email = "ana@example.com";
    authority_.sign(lease);
    return lease;
  }

  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path file(std::string_view name) const { return data_dir() / name; }

  /// The cloud session the seam gives while "cloud_session.json" exists (so that clearing
  /// the session file really ends it).
  void give_cloud_session(std::uint64_t issued_at_ms, std::uint64_t expires_at_ms, std::string refresh_token) {
    PersistedCloudSession s;
    s.cloud_base_url = "https://cloud.example.com";
    s.access_token = "access-1";
    s.refresh_token = std::move(refresh_token);
    s.lease = own_lease(issued_at_ms, expires_at_ms);
    session_ = s;
    put_file(file("cloud_session.json"), "{}");
  }

  std::shared_ptr<RemoteAppState> build(bool start_mesh_agent = true) {
    RemoteAppStateOptions o;
    o.start_mesh_agent = start_mesh_agent;
    o.now_ms = [] { return kNow; };
    o.load_cloud_session = [this](const fs::path& dir) -> std::optional<PersistedCloudSession> {
      init_cloud_authority_cache_dir(dir);
      if (!session_ || !fs::exists(dir / "cloud_session.json")) return std::nullopt;
      return session_;
    };
    o.spawn_cloud_mesh_agent = [this](std::shared_ptr<remote::cloud::CloudCaches>, const std::string& url,
                                      const std::string& token, MeshDeviceRegistration r,
                                      std::shared_ptr<LocalAgentHostBackend>) {
      spawned_.push_back({url, token, std::move(r)});
      return std::make_shared<InertMesh>();
    };
    o.load_standby_self_hosted = [this](remote::cloud::SelfHostedAuthorities&, const fs::path&) { return standby_; };
    o.load_self_hosted_relays = [this](remote::cloud::SelfHostedAuthorities&, const fs::path&) {
      ++relay_list_reads_;
      return relays_;
    };
    o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
      c.home = dir_.path() / "home";
      c.discovery_port = 0;
    };
    return RemoteAppState::build(data_dir(), std::move(o));
  }

  test::TempDir dir_{"tavo-app-state"};
  std::optional<PersistedCloudSession> session_;
  std::optional<StandbySelfHostedConfig> standby_;
  std::vector<SelfHostedRelay> relays_;
  std::vector<Spawned> spawned_;
  int relay_list_reads_ = 0;
  test::TestAuthority authority_;
  remote::cloud::CloudTrustSettings saved_trust_;
};

TEST_F(StateFixture, AnEmptyDataDirectoryGetsANewDeviceIdAndTheDefaults) {
  auto state = build();
  EXPECT_TRUE(std::regex_match(state->device_id, std::regex("tcremote-[0-9a-f]{12}"))) << state->device_id;
  EXPECT_EQ(slurp(file("device-id.txt")), state->device_id);  // exactly the id, no line end
  EXPECT_EQ(test::mode_of(file("device-id.txt")), 0600u);
  EXPECT_TRUE(std::regex_match(state->host_public_key_hex, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(state->account.view(), AccountSessionView{});
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(state->account.mesh_agent(), nullptr);
  EXPECT_EQ(state->frame_ws_port.load(), 0);
  EXPECT_EQ(state->clients->size(), 0u);
  EXPECT_TRUE(state->window_streams.all().empty());
  EXPECT_EQ(state->mcp_engine.current(), nullptr);
  EXPECT_TRUE(state->bookmarks.list().empty());
  EXPECT_NE(state->local_nic_hash, 0u);
  ASSERT_NE(state->frame_ws_tickets, nullptr);
  EXPECT_EQ(state->frame_ws_tickets->consume(state->frame_ws_tickets->issue("h1")), "h1");
  EXPECT_EQ(state->agent_host->bound_account_user_id(), std::nullopt);

  // The next start finds the same device and the same host key.
  const std::string id = state->device_id, key = state->host_public_key_hex;
  state.reset();
  auto again = build();
  EXPECT_EQ(again->device_id, id);
  EXPECT_EQ(again->host_public_key_hex, key);
}

TEST_F(StateFixture, DeviceIdFileContents) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> id;  // none: a new id replaces the file
  };
  const Case cases[] = {
      {"ours", "tcremote-0123456789ab", "tcremote-0123456789ab"},
      {"spaces and line end", "   my-phone\n", "my-phone"},
      {"any form", " Not An Id At All \r\n", "Not An Id At All"},
      {"unicode spaces", "\u3000id-7\u00a0", "id-7"},
      {"blank", " \n\t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"not utf-8", "tcremote-\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    put_file(file("device-id.txt"), c.content);
    auto state = build();
    if (c.id) {
      EXPECT_EQ(state->device_id, *c.id);
      EXPECT_EQ(slurp(file("device-id.txt")), c.content);  // a valid id is never rewritten
    } else {
      EXPECT_TRUE(std::regex_match(state->device_id, std::regex("tcremote-[0-9a-f]{12}")));
      EXPECT_EQ(slurp(file("device-id.txt")), state->device_id);
    }
  }
}

TEST_F(StateFixture, TemporaryTrustIsResetEvenWithASessionInForce) {
  auto account = test::signed_in_account();
  account.trust_mode = "temporary";
  fs::create_directories(data_dir());
  put_file(file("account.json"), account_file_text(account));
  give_cloud_session(kNow - 1000, kNow + 60'000, "refresh-1");

  auto state = build();
  EXPECT_FALSE(fs::exists(file("cloud_session.json")));
  EXPECT_EQ(slurp(file("account.json")), account_file_text(AccountSessionView{}));
  EXPECT_EQ(state->account.view(), AccountSessionView{});
  EXPECT_EQ(state->account.active_lease(), std::nullopt);
  EXPECT_EQ(state->agent_host->bound_account_user_id(), std::nullopt);
  EXPECT_TRUE(spawned_.empty());
}

TEST_F(StateFixture, ARestoredLeaseThatDoesNotVerifySignsInUnboundAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(proto::records::DeviceMeshLease&)> spoil;
    const char* error_start;
  };
  const Case cases[] = {
      {"names another device", [](auto& l) { l.device_id = "tcremote-otherdevice"; },
       "LEASE_INVALID: lease names another device"},
      {"signature broken", [](auto& l) { l.user_id = "u-2"; }, "LEASE_INVALID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    spawned_.clear();
    give_cloud_session(kNow - 1, kNow + 60'000, "refresh-1");
    c.spoil(session_->lease);
    auto state = build();
    EXPECT_TRUE(state->account.view().signed_in);
    EXPECT_EQ(state->agent_host->bound_account_user_id(), std::nullopt);
    ASSERT_TRUE(state->account.view().cloud_error);
    EXPECT_TRUE(state->account.view().cloud_error->starts_with(c.error_start)) << *state->account.view().cloud_error;
    // The agent still starts (the cloud decides), and the card keeps the reason while the
    // agent has nothing to report.
    EXPECT_EQ(spawned_.size(), 1u);
    EXPECT_EQ(state->account.view_with_cloud_status().cloud_error, state->account.view().cloud_error);
    state->agent_host->stop_lan_listener();
  }
}

TEST_F(StateFixture, TrustedAccountKeepsItsLeaseActiveAndBindsTheHostOnlyWithALeaseForIt) {
  fs::create_directories(data_dir());
  put_file(file("account.json"), account_file_text(test::signed_in_account()));  // a lease nobody signed
  auto state = build();
  EXPECT_EQ(state->account.active_lease(), test::sample_mesh_lease());
  EXPECT_EQ(state->agent_host->bound_account_user_id(), std::nullopt);
  EXPECT_TRUE(state->account.view().signed_in);
  EXPECT_EQ(state->account.view().lease, test::sample_mesh_lease());
  state->agent_host->stop_lan_listener();
  state.reset();

  auto account = test::signed_in_account();
  account.lease = own_lease(kNow - 1000, kNow + 60'000);
  put_file(file("account.json"), account_file_text(account));
  state = build();
  EXPECT_EQ(state->agent_host->bound_account_user_id(), "u-1");
}

TEST_F(StateFixture, CloudSessionInForceOrNot) {
  struct Case {
    const char* name;
    std::uint64_t issued, expires;
    std::string refresh;
    bool headless;
    enum { kSignedIn, kRefreshOnly, kUnchanged } outcome;
  };
  const Case cases[] = {
      {"in force", kNow - 1, kNow + 1, "refresh-1", false, Case::kSignedIn},
      {"in force, no refresh token", kNow, kNow + 1, "", false, Case::kSignedIn},
      {"in force, headless", kNow - 1, kNow + 1, "refresh-1", true, Case::kSignedIn},
      {"expired a millisecond ago", kNow - 60'000, kNow - 1, "refresh-1", false, Case::kRefreshOnly},
      {"expires now", kNow - 60'000, kNow, "refresh-1", false, Case::kRefreshOnly},
      {"issued in the future", kNow + 1, kNow + 60'000, "refresh-1", false, Case::kRefreshOnly},
      {"expired, no refresh token", kNow - 60'000, kNow - 1, "", false, Case::kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    spawned_.clear();
    give_cloud_session(c.issued, c.expires, c.refresh);
    auto state = build(!c.headless);
    const AccountSessionView& a = state->account.view();
    switch (c.outcome) {
      case Case::kSignedIn:
        EXPECT_TRUE(a.signed_in);
        EXPECT_EQ(a.email, "ana@example.com");
        EXPECT_EQ(a.cloud_url, "https://cloud.example.com");
        EXPECT_EQ(a.device_id, state->device_id);
        EXPECT_EQ(a.access_token, "access-1");
        EXPECT_EQ(a.refresh_token, c.refresh.empty() ? std::nullopt : std::optional(c.refresh));
        EXPECT_EQ(a.lease, session_->lease);
        EXPECT_EQ(state->agent_host->bound_account_user_id(), "u-1");
        if (c.headless) {
          EXPECT_TRUE(spawned_.empty());
          EXPECT_EQ(state->account.mesh_agent(), nullptr);
        } else {
          ASSERT_EQ(spawned_.size(), 1u);
          const auto& s = spawned_[0];
          EXPECT_EQ(s.cloud_url, "https://cloud.example.com");
          EXPECT_EQ(s.access_token, "access-1");
          EXPECT_EQ(s.registration.device_id, state->device_id);
          EXPECT_EQ(s.registration.os_platform, "ios");
          EXPECT_EQ(s.registration.node_kind, "android_device");
          EXPECT_EQ(s.registration.apk_flavor, "full");
          EXPECT_EQ(s.registration.public_key_hex, state->host_public_key_hex);
          EXPECT_EQ(s.registration.trp_port, 0);
          EXPECT_TRUE(s.registration.lan_addrs.empty());
          EXPECT_TRUE(s.registration.requires_pin);  // the dynamic token is on by default
          EXPECT_NE(state->account.mesh_agent(), nullptr);
        }
        break;
      case Case::kRefreshOnly:
        EXPECT_FALSE(a.signed_in);
        EXPECT_EQ(a.email, "ana@example.com");
        EXPECT_EQ(a.cloud_url, "https://cloud.example.com");
        EXPECT_EQ(a.device_id, state->device_id);
        EXPECT_EQ(a.refresh_token, c.refresh);
        EXPECT_EQ(a.access_token, std::nullopt);
        EXPECT_EQ(a.lease, std::nullopt);
        EXPECT_TRUE(spawned_.empty());
        EXPECT_EQ(state->agent_host->bound_account_user_id(), std::nullopt);
        break;
      case Case::kUnchanged:
        EXPECT_EQ(a, AccountSessionView{});
        EXPECT_TRUE(spawned_.empty());
        break;
    }
    // Loading the session made its lease the active one, in force or not.
    EXPECT_EQ(state->account.active_lease(), session_->lease);
  }
}

TEST_F(StateFixture, PrivateCloudBindingAndSelfHostedEnforcement) {
  struct Case {
    const char* name;
    std::optional<StandbySelfHostedConfig> standby;
    std::size_t relays;
    bool cloud_in_force;
    std::optional<std::string> bound;
    bool enforced;
    int relay_reads;
  };
  const auto standby = [](std::optional<std::string> token) {
    return StandbySelfHostedConfig{"wss://relay.example.org/v1/relay", "room-1", std::move(token)};
  };
  const Case cases[] = {
      {"neither", std::nullopt, 0, false, std::nullopt, false, 1},
      {"relays only", std::nullopt, 2, false, std::nullopt, true, 1},
      {"standby, no relays", standby("key-1"), 0, false, private_node_scope_id("key-1"), true, 1},
      {"token trimmed", standby("  key-1\t"), 0, false, private_node_scope_id("key-1"), true, 1},
      {"blank token", standby("   "), 0, false, std::nullopt, true, 1},
      {"no token", standby(std::nullopt), 0, false, std::nullopt, true, 1},
      {"account lease wins", standby("key-1"), 0, true, "u-1", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    standby_ = c.standby;
    relays_.assign(c.relays, SelfHostedRelay{});
    relay_list_reads_ = 0;
    session_.reset();
    if (c.cloud_in_force) give_cloud_session(kNow - 1, kNow + 1, "r");
    auto state = build();
    EXPECT_EQ(state->agent_host->bound_account_user_id(), c.bound);
    EXPECT_EQ(state->agent_host->status_view().self_hosted_security_enforced, c.enforced);
    EXPECT_EQ(state->account.standby_config(), c.standby);
    // Both files are read whatever the first holds: reading them trusts their relays.
    EXPECT_EQ(relay_list_reads_, c.relay_reads);
  }
}

TEST_F(StateFixture, DamagedSessionRelayAndStandbyFilesAreKeptAsideAndNothingOfThemApplies) {
  // The three files a start restores the cloud session, the relays and the private node
  // from, each damaged: the real readers run, not the fixture's seams.
  fs::create_directories(data_dir());
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"cloud_session.json", "{\"cloud_base_url\": 7"},
      {"self_hosted_relays.json", "[{\"id\": "},
      {"standby_self_hosted.json", "\xff\xfe not text"},
  };
  for (const auto& [name, text] : damaged) put_file(file(name), text);

  RemoteAppStateOptions o;
  o.now_ms = [] { return kNow; };
  o.spawn_cloud_mesh_agent = [this](std::shared_ptr<remote::cloud::CloudCaches>, const std::string& url,
                                      const std::string& token, MeshDeviceRegistration r,
                                    std::shared_ptr<LocalAgentHostBackend>) {
    spawned_.push_back({url, token, std::move(r)});
    return std::make_shared<InertMesh>();
  };
  o.adjust_agent_host = [this](LocalAgentHostConfig& c) {
    c.home = dir_.path() / "home";
    c.discovery_port = 0;
  };
  auto state = RemoteAppState::build(data_dir(), std::move(o));

  // No session: no cloud account, no agent, no binding; no relays and no private node.
  EXPECT_FALSE(state->account.view().signed_in);
  EXPECT_EQ(state->account.view().access_token, std::nullopt);
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(state->account.mesh_agent(), nullptr);
  EXPECT_EQ(state->agent_host->bound_account_user_id(), std::nullopt);
  EXPECT_EQ(state->account.standby_config(), std::nullopt);
  EXPECT_FALSE(state->agent_host->status_view().self_hosted_security_enforced);
  // Each damaged file is kept beside, under its own name, and no longer read.
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(file(name)));
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.path().filename().string().starts_with(name + ".damaged-")) {
        ++kept;
        EXPECT_EQ(slurp(entry.path()), text);
      }
    }
    EXPECT_EQ(kept, 1);
  }
  state->agent_host->stop_lan_listener();
}

TEST_F(StateFixture, ProcessWideSettingsFollowTheFiles) {
  fs::create_directories(data_dir());
  put_file(file("mcp_policy.json"), R"({"gateway_enabled": true})");
  put_file(file("ui_preferences.json"), R"({"prefer_official_relay_only": true})");
  const std::vector<remote::vault::SavedHostBookmark> saved = {{"h1", "Office", "10.0.0.5:17582", "1234", std::nullopt}};
  remote::vault::save_saved_host_bookmarks(data_dir(), saved);

  auto state = build();
  EXPECT_TRUE(state->mcp_gateway_switch->policy_loaded());
  EXPECT_TRUE(state->mcp_gateway_switch->enabled());
  EXPECT_TRUE(prefer_official_relay_only());
  EXPECT_EQ(cloud_authority_cache_dir(), data_dir());
  EXPECT_EQ(state->bookmarks.list(), saved);

  fs::remove(file("mcp_policy.json"));
  fs::remove(file("ui_preferences.json"));
  state = build();
  EXPECT_TRUE(state->mcp_gateway_switch->policy_loaded());
  EXPECT_FALSE(state->mcp_gateway_switch->enabled());  // no policy: the gateway stays off
  EXPECT_FALSE(prefer_official_relay_only());
}

TEST(NicHash, AgreesWithCPythonsSipHash13) {
  TAVO_PYTHON_VECTORS(peer, "tests/app/nic_hash_vectors.py");
  const std::pair<std::string_view, std::vector<std::string>> sets[] = {
      {"none", {}},
      {"one", {"192.168.1.20"}},
      {"two", {"192.168.1.20", "10.0.0.7"}},
      {"mixed", {"2001:db8:1::5", "172.16.4.2", "fd12:3456::1"}},
      {"seven", {"1.2.3"}},
  };
  ASSERT_EQ(peer.values.size(), std::size(sets));
  for (const auto& [name, addrs] : sets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::to_string(local_nic_hash_of(addrs)), peer.values.at(std::string(name)));
  }
}

TEST(NicHash, MatchesTheFingerprintOfTheAddressesInAnyOrder) {
  const std::uint64_t a = local_nic_hash_of({"192.168.1.20", "10.0.0.7"});
  EXPECT_EQ(local_nic_hash_of({"10.0.0.7", "192.168.1.20"}), a);
  EXPECT_NE(local_nic_hash_of({"10.0.0.7"}), a);
  EXPECT_NE(local_nic_hash_of({}), 0u);
}

}  // namespace
}  // namespace tavo::app
