// Activating a login, announcing this device to the mesh again and making the stored
// lease active, over a state whose mesh agents are fakes (nothing dials out).
#include "app/state/account_session.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "app/device_name.hpp"
#include "mesh_agent_fixture.hpp"

namespace tavo::app {
namespace {

namespace fs = std::filesystem;
using test::SpawnedAgent;

CloudLoginResponse sample_login() {
  CloudLoginResponse login;
  login.user_id = "u-login";
  login.email = "ana@example.com";
  login.display_name = "Ana";
  login.avatar = "https://cdn.example.com/a.png";
  login.access_token = "access-1";
  login.refresh_token = "refresh-1";
  login.lease = test::sample_mesh_lease();  // its user id: "u-1"
  return login;
}

const std::optional<std::string> kCloud = "https://cloud.example.com";

class AccountSession : public test::MeshAgentFixture {};

TEST_F(AccountSession, TheIdleTimeOutIsClampedToFiveToSevenHundredTwentyMinutes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 5}, {4, 5}, {5, 5}, {30, 30}, {720, 720}, {721, 720}, {1000, 720}, {UINT32_MAX, 720}};
  for (const auto& [asked, stored] : cases) {
    SCOPED_TRACE(asked);
    for (const bool temporary : {true, false}) {
      const auto view = activate_logged_in_session(state(), sample_login(), kCloud, temporary, asked);
      EXPECT_EQ(view.temp_idle_timeout_mins, stored);
      EXPECT_EQ(stored_account().temp_idle_timeout_mins, stored);
    }
  }
}

TEST_F(AccountSession, ATemporaryActivationKeepsNothingOnDisk) {
  test::put_file(file("cloud_session.json"), "{}");
  save_account(state().data_dir, test::signed_in_account());
  const auto login = sample_login();
  const auto view = activate_logged_in_session(state(), login, kCloud, true, 30);

  EXPECT_FALSE(fs::exists(file("cloud_session.json")));
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(AccountSessionView{}));
  EXPECT_EQ(active_cloud_lease(), login.lease);  // the running process keeps it
  EXPECT_EQ(view.trust_mode, "temporary");
  EXPECT_EQ(view.access_token, "access-1");
  EXPECT_EQ(view.refresh_token, login.refresh_token);  // in memory only
  EXPECT_EQ(stored_account(), view);
  EXPECT_EQ(state().agent_host->bound_account_user_id(), "u-1");
}

TEST_F(AccountSession, ATrustedActivationStoresTheViewAndStartsAnAgent) {
  persist_local_device_name(state().data_dir, "Kitchen iPad");
  auto login = sample_login();
  login.avatar.clear();
  const auto view = activate_logged_in_session(state(), login, kCloud, false, 30);

  AccountSessionView expected;
  expected.signed_in = true;
  expected.email = "ana@example.com";
  expected.display_name = "Ana";
  expected.cloud_url = kCloud;
  expected.device_id = state().device_id;
  expected.access_token = "access-1";
  expected.refresh_token = "refresh-1";
  expected.lease = login.lease;
  expected.cloud_online = true;  // as the new agent reports
  expected.cloud_error = "relay degraded";
  expected.trust_mode = "trusted";
  expected.temp_idle_timeout_mins = 30;
  EXPECT_EQ(view, expected);
  EXPECT_EQ(stored_account(), expected);
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(expected));
  EXPECT_EQ(active_cloud_lease(), login.lease);

  const auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].cloud_url, *kCloud);
  EXPECT_EQ(agents[0].access_token, "access-1");
  const auto& r = agents[0].registration;
  EXPECT_EQ(r.device_id, state().device_id);
  EXPECT_EQ(r.display_name, "Kitchen iPad");
  EXPECT_EQ(r.os_platform, "ios");
  EXPECT_EQ(r.node_kind, "android_device");
  EXPECT_EQ(r.apk_flavor, "full");
  EXPECT_EQ(r.public_key_hex, state().host_public_key_hex);
  EXPECT_TRUE(r.wan_addrs.empty());
  EXPECT_EQ(agent_in_slot(), agents[0].mesh);
}

TEST_F(AccountSession, AnEmptyAccessTokenStartsNoAgentAndKeepsTheRunningOne) {
  const auto running = install_agent();
  auto login = sample_login();
  login.access_token.clear();
  const auto view = activate_logged_in_session(state(), login, kCloud, false, 30);
  EXPECT_TRUE(spawned().empty());
  EXPECT_EQ(agent_in_slot(), running);
  EXPECT_EQ(running->shutdowns.load(), 0);
  EXPECT_FALSE(view.cloud_online);
  EXPECT_EQ(view.cloud_error, std::nullopt);
  EXPECT_EQ(view.access_token, std::nullopt);
}

TEST_F(AccountSession, ALoginWithoutACloudBindsTheLoginsUserAndStartsNothing) {
  const auto running = install_agent();
  const auto view = activate_logged_in_session(state(), sample_login(), std::nullopt, false, 30);
  EXPECT_TRUE(spawned().empty());
  EXPECT_EQ(agent_in_slot(), running);
  EXPECT_EQ(state().agent_host->bound_account_user_id(), "u-login");
  EXPECT_EQ(view.cloud_url, std::nullopt);
  EXPECT_FALSE(view.cloud_online);
  EXPECT_TRUE(view.signed_in);
}

TEST_F(AccountSession, WhilePausedTheActivationRegistersNoHostingAndStartsNoListener) {
  ASSERT_TRUE(state().agent_host->is_shield_paused());  // a new host starts paused
  const auto running = install_agent();
  state().agent_host->set_security_pin("1234");
  activate_logged_in_session(state(), sample_login(), kCloud, false, 30);
  const auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].registration.trp_port, 0);
  EXPECT_TRUE(agents[0].registration.lan_addrs.empty());
  EXPECT_TRUE(agents[0].registration.targets.empty());
  EXPECT_TRUE(agents[0].registration.requires_pin);
  EXPECT_EQ(state().agent_host->trp_port(), 0);
  EXPECT_EQ(running->shutdowns.load(), 1);  // still replaced
  EXPECT_EQ(agent_in_slot(), agents[0].mesh);
}

TEST_F(AccountSession, WhileHostingTheActivationRegistersTheListener) {
  const std::uint16_t port = start_hosting();
  state().agent_host->set_security_options(false, std::nullopt, std::nullopt);  // no PIN, no token
  activate_logged_in_session(state(), sample_login(), kCloud, false, 30);
  const auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  const auto& r = agents[0].registration;
  EXPECT_EQ(r.trp_port, port);
  EXPECT_EQ(r.lan_addrs, state().agent_host->lan_addrs_if_listening());
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(r.targets[0].id, "primary");
  EXPECT_FALSE(r.requires_pin);
}

// ---- Re-announcing ---------------------------------------------------------------

TEST_F(AccountSession, ReAnnouncingNeedsACloudATokenAndALease) {
  struct Case {
    const char* name;
    void (*strip)(AccountSessionView&);
  };
  const Case cases[] = {
      {"signed out", [](AccountSessionView& a) { a = AccountSessionView{}; }},
      {"LAN-only", [](AccountSessionView& a) { a.cloud_url.reset(); }},
      {"no access token", [](AccountSessionView& a) { a.access_token.reset(); }},
      {"no lease", [](AccountSessionView& a) { a.lease.reset(); }},
  };
  const auto running = install_agent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = test::signed_in_account();
    c.strip(account);
    store_account(account);
    sync_cloud_mesh_registration_inner(state());
    EXPECT_TRUE(spawned().empty());
    EXPECT_EQ(agent_in_slot(), running);
    EXPECT_EQ(running->shutdowns.load(), 0);
    EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
  }
}

TEST_F(AccountSession, ReAnnouncingReplacesTheAgentWithFreshHostingFacts) {
  persist_local_device_name(state().data_dir, "Kitchen iPad");
  store_account(test::signed_in_account());
  const auto first = install_agent();
  const std::uint16_t port = start_hosting();

  sync_cloud_mesh_registration_inner(state());
  auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].cloud_url, "https://cloud.example.com");
  EXPECT_EQ(agents[0].access_token, "access-secret");
  EXPECT_EQ(agents[0].registration.display_name, "Kitchen iPad");
  EXPECT_EQ(agents[0].registration.trp_port, port);
  EXPECT_EQ(agents[0].registration.lan_addrs, state().agent_host->lan_addrs_if_listening());
  EXPECT_EQ(agents[0].registration.targets.size(), 1u);
  EXPECT_EQ(agents[0].host, state().agent_host);  // the agent serves this host's relay opens
  EXPECT_EQ(first->shutdowns.load(), 1);
  EXPECT_EQ(agent_in_slot(), agents[0].mesh);
  EXPECT_EQ(state().agent_host->bound_account_user_id(), "u-1");

  // The listener stopped (hosting not paused): nothing to announce, and it stays stopped.
  state().agent_host->stop_lan_listener();
  ASSERT_FALSE(state().agent_host->is_shield_paused());
  sync_cloud_mesh_registration_inner(state());
  // Paused: the same.
  state().agent_host->emergency_stop("test");
  ASSERT_TRUE(state().agent_host->is_shield_paused());
  sync_cloud_mesh_registration_inner(state());

  agents = spawned();
  ASSERT_EQ(agents.size(), 3u);
  for (std::size_t k = 1; k < agents.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(agents[k].registration.trp_port, 0);
    EXPECT_TRUE(agents[k].registration.lan_addrs.empty());
    EXPECT_TRUE(agents[k].registration.targets.empty());
    EXPECT_EQ(agents[k].host, nullptr);
    EXPECT_EQ(agents[k - 1].mesh->shutdowns.load(), 1);
  }
  EXPECT_EQ(state().agent_host->trp_port(), 0);
  EXPECT_EQ(agent_in_slot(), agents[2].mesh);
}

// ---- The active lease ------------------------------------------------------------

TEST_F(AccountSession, TheStoredLeaseBecomesActiveOnlyWhenNoneIs) {
  auto other = test::sample_mesh_lease();
  other.lease_id = "lease-2";
  struct Case {
    const char* name;
    std::optional<proto::records::DeviceMeshLease> active;
    bool signed_in;
    std::optional<proto::records::DeviceMeshLease> after;
  };
  const Case cases[] = {
      {"none active", std::nullopt, true, test::sample_mesh_lease()},
      {"another active", other, true, other},
      {"signed out", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = test::signed_in_account();
    account.signed_in = c.signed_in;
    store_account(account);
    set_active_cloud_lease(c.active);
    ensure_active_cloud_lease_synced(state());
    EXPECT_EQ(active_cloud_lease(), c.after);
  }
}

}  // namespace
}  // namespace tavo::app
