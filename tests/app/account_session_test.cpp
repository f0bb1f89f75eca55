// Activating a login, announcing this device to the mesh again, making the stored lease
// active and signing out, alone and racing each other, over a state whose mesh agents are
// fakes (nothing dials out).
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "account_fixture.hpp"
#include "app/base/device_name.hpp"
#include "base/thread.hpp"
#include "mesh_agent_fixture.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "support/host_signed_lease.hpp"

namespace tavo::app {
namespace {

namespace fs = std::filesystem;
using test::SpawnedAgent;

CloudLoginResponse sample_login() {
  CloudLoginResponse login;
  // Differs from the user id in the lease, so a test can tell which of the two ids the host is
  // bound to.
  login.user_id = "u-login";
  login.email = "ana@example.com";
  login.display_name = "Ana";
  login.avatar = "https://cdn.example.com/a.png";
  login.access_token = "access-1";
  login.refresh_token = "refresh-1";
  login.lease = test::sample_mesh_lease();  // its user id: "u-1"
  return login;
}

// Nobody listens there: the background check of the cloud's key ends at once.
const std::optional<std::string> kCloud = "https://127.0.0.1:1";
// The cloud of the stored accounts the fixtures make.
const std::string kStoredCloud = "https://cloud.example.com";

/// The state's mesh agents are fakes; the test cloud's authority is trusted for kCloud, and
/// `own_lease` is a lease it signed for this very device.
class AccountSession : public test::MeshAgentFixture {
 protected:
  void SetUp() override {
    MeshAgentFixture::SetUp();
    // The trust settings are shared by the whole process, so the former ones are kept here before
    // they are replaced, and TearDown() puts them back for the tests that follow.
    saved_trust_ = remote::cloud::cloud_trust_settings();
    remote::cloud::CloudTrustSettings trust;
    // Both clouds get the same authority key, so a lease signed by authority_ passes for a fresh
    // login at kCloud as well as for an account stored with kStoredCloud.
    trust.clouds = {{*kCloud, authority_.pubkey_hex()}, {kStoredCloud, authority_.pubkey_hex()}};
    remote::cloud::set_cloud_trust_settings(trust);
    // Built here, not in the background check an activation starts, which may still run
    // when the process ends.
    ASSERT_TRUE(state().cloud_caches->http_clients.general());
    ASSERT_TRUE(state().cloud_caches->http_clients.direct());
  }
  void TearDown() override {
    remote::cloud::set_cloud_trust_settings(saved_trust_);
    MeshAgentFixture::TearDown();
  }

  proto::records::DeviceMeshLease own_lease() const {
    const std::uint64_t now = remote::cloud::now_epoch_ms();
    // Issued a minute ago and valid for another hour, so the lease is current throughout a test.
    // The times come from the clock, so two calls can give different leases; a test that compares
    // leases keeps one login and uses it again.
    auto lease = authority_.lease("u-1", state_->host_public_key_hex, now - 60'000, now + 3'600'000);
    lease.device_id = state_->device_id;
    // Setting the device id changes the signed content, so the lease must be signed after the last
    // field is set.
    authority_.sign(lease);
    return lease;
  }
  /// A login whose lease this device's check accepts.
  CloudLoginResponse own_login() const {
    auto login = sample_login();
    login.lease = own_lease();
    return login;
  }

  /// Whether the account stands whole as signed in with `login` (its agent the last one
  /// started, its lease active and stored, the host bound) or whole as signed out.
  void expect_whole_account(const CloudLoginResponse& login) {
    // Reads several parts of the state one after the other, so it must be called when no sign-in
    // or sign-out is running any more. Otherwise it could see parts from different moments and
    // report a mix that never stood.
    const auto agents = spawned();
    const AccountSessionView view = state().account.view();
    if (view.signed_in) {
      // Guards the calls to back() below, which need at least one agent.
      ASSERT_FALSE(agents.empty());
      EXPECT_EQ(agent_in_slot(), agents.back().mesh);
      EXPECT_EQ(agents.back().mesh->shutdowns.load(), 0);
      EXPECT_EQ(state().account.active_lease(), login.lease);
      EXPECT_TRUE(fs::exists(file("cloud_session.json")));
      EXPECT_EQ(state().agent_host->bound_account_user_id(), login.lease.user_id);
    } else {
      EXPECT_EQ(view, AccountSessionView{});
      EXPECT_EQ(agent_in_slot(), nullptr);
      // Exactly one shutdown each: 0 would mean an agent left running without a slot, and 2 that
      // two parties both took it for theirs to end.
      for (const auto& agent : agents) EXPECT_EQ(agent.mesh->shutdowns.load(), 1);
      EXPECT_EQ(state().account.active_lease(), std::nullopt);
      EXPECT_FALSE(fs::exists(file("cloud_session.json")));
      EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
    }
  }

  test::TestAuthority authority_;
  remote::cloud::CloudTrustSettings saved_trust_;
};

TEST_F(AccountSession, TheIdleTimeOutIsClampedToFiveToSevenHundredTwentyMinutes) {
  // Each pair is the number of minutes asked for and the number expected: both bounds, their
  // neighbours and the extremes of the type. 4 is raised to 5, and 721 is lowered to 720.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 5}, {4, 5}, {5, 5}, {30, 30}, {720, 720}, {721, 720}, {1000, 720}, {UINT32_MAX, 720}};
  for (const auto& [asked, stored] : cases) {
    SCOPED_TRACE(asked);
    // The clamp applies to both kinds of sign-in, in the returned view as well as in the stored
    // account.
    for (const bool temporary : {true, false}) {
      const auto view = state().account.sign_in(sample_login(), kCloud, temporary, asked);
      EXPECT_EQ(view.temp_idle_timeout_mins, stored);
      EXPECT_EQ(stored_account().temp_idle_timeout_mins, stored);
    }
  }
}

TEST_F(AccountSession, ATemporaryActivationKeepsNothingOnDisk) {
  // Leaves behind what an earlier trusted sign-in would have, so the test shows that a temporary
  // one clears old files and does not merely skip writing new ones.
  test::put_file(file("cloud_session.json"), "{}");
  save_account(state().data_dir, test::signed_in_account());
  const auto login = own_login();
  const auto view = state().account.sign_in(login, kCloud, true, 30);

  EXPECT_FALSE(fs::exists(file("cloud_session.json")));
  // The account file is not deleted but holds the text of a signed-out account, so a later start
  // would find nobody signed in.
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(AccountSessionView{}));
  EXPECT_EQ(state().account.active_lease(), login.lease);  // the running process keeps it
  EXPECT_EQ(view.trust_mode, "temporary");
  EXPECT_EQ(view.access_token, "access-1");
  EXPECT_EQ(view.refresh_token, login.refresh_token);  // in memory only
  // The account held in memory is the full signed-in view, although the file just checked says
  // signed out.
  EXPECT_EQ(stored_account(), view);
  // The binding follows the user id in the lease, not the "u-login" of the login response.
  EXPECT_EQ(state().agent_host->bound_account_user_id(), "u-1");
}

TEST_F(AccountSession, ATrustedActivationStoresTheViewAndStartsAnAgent) {
  // Stored before the sign-in, because the registration takes its display name from here.
  persist_local_device_name(state().data_dir, "Kitchen iPad");
  auto login = sample_login();
  // With no avatar in the login, the expected view below can be written without one.
  login.avatar.clear();
  const auto view = state().account.sign_in(login, kCloud, false, 30);

  // Starts from a default view and is compared whole, so a field that sign_in() sets and this list
  // leaves out fails the test.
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
  // The lease becomes active although no authority signed it; the tests on binding show what the
  // signature decides.
  EXPECT_EQ(state().account.active_lease(), login.lease);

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
  // No wide-area address is announced; the host was not started, so the registration describes the
  // device alone.
  EXPECT_TRUE(r.wan_addrs.empty());
  EXPECT_EQ(agent_in_slot(), agents[0].mesh);
}

TEST_F(AccountSession, AnEmptyAccessTokenStartsNoAgentAndKeepsTheRunningOne) {
  // An agent is put into the slot first, so the test can tell keeping it apart from having none.
  const auto running = install_agent();
  auto login = sample_login();
  login.access_token.clear();
  const auto view = state().account.sign_in(login, kCloud, false, 30);
  EXPECT_TRUE(spawned().empty());
  EXPECT_EQ(agent_in_slot(), running);
  EXPECT_EQ(running->shutdowns.load(), 0);
  EXPECT_FALSE(view.cloud_online);
  EXPECT_EQ(view.cloud_error, std::nullopt);
  // The empty token is kept as no token at all, so later checks need not treat an empty string as
  // a special case.
  EXPECT_EQ(view.access_token, std::nullopt);
}

TEST_F(AccountSession, ALoginWithoutACloudBindsNobodyAndStartsNothing) {
  const auto running = install_agent();
  // Binds another user beforehand, so that an empty binding after the sign-in proves it was
  // cleared and not just left unset.
  state().agent_host->set_bound_user_id("u-before");
  // The lease itself is good for this device, which leaves the absent cloud as the one reason not
  // to bind.
  const auto view = state().account.sign_in(own_login(), std::nullopt, false, 30);
  EXPECT_TRUE(spawned().empty());
  EXPECT_EQ(agent_in_slot(), running);
  // No cloud can vouch for the lease: the signed-in view binds nobody, not even the
  // account that was bound before.
  EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
  EXPECT_EQ(view.cloud_url, std::nullopt);
  EXPECT_FALSE(view.cloud_online);
  EXPECT_TRUE(view.signed_in);
}

TEST_F(AccountSession, WhilePausedTheActivationRegistersNoHostingAndStartsNoListener) {
  ASSERT_TRUE(state().agent_host->is_shield_paused());  // a new host starts paused
  const auto running = install_agent();
  // Shows that the need for a PIN is announced even while nothing is hosted.
  state().agent_host->set_security_pin("1234");
  state().account.sign_in(sample_login(), kCloud, false, 30);
  const auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  // Port 0 with no addresses and no targets is how a registration says that the device hosts
  // nothing.
  EXPECT_EQ(agents[0].registration.trp_port, 0);
  EXPECT_TRUE(agents[0].registration.lan_addrs.empty());
  EXPECT_TRUE(agents[0].registration.targets.empty());
  EXPECT_TRUE(agents[0].registration.requires_pin);
  // The sign-in must not open a listener by itself while hosting is paused.
  EXPECT_EQ(state().agent_host->trp_port(), 0);
  EXPECT_EQ(running->shutdowns.load(), 1);  // still replaced
  EXPECT_EQ(agent_in_slot(), agents[0].mesh);
}

TEST_F(AccountSession, WhileHostingTheActivationRegistersTheListener) {
  const std::uint16_t port = start_hosting();
  // Clears the PIN, so that requires_pin is seen to follow the setting: this test expects false
  // where the paused one expects true.
  state().agent_host->set_security_options(false, std::nullopt, std::nullopt);  // no PIN, no token
  state().account.sign_in(sample_login(), kCloud, false, 30);
  const auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  const auto& r = agents[0].registration;
  EXPECT_EQ(r.trp_port, port);
  // The addresses are those of the listener that is running, so others reach the very port that
  // was announced.
  EXPECT_EQ(r.lan_addrs, state().agent_host->lan_addrs_if_listening());
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(r.targets[0].id, "primary");
  EXPECT_FALSE(r.requires_pin);
}

TEST_F(AccountSession, OnlyALeaseSignedForThisDeviceBindsTheHost) {
  struct Case {
    const char* name;
    // Alters a lease that was good. It also gets the authority, so that a row can sign its altered
    // lease again.
    void (*spoil)(proto::records::DeviceMeshLease&, const test::TestAuthority&);
    bool bound;
  };
  // Rows that sign again leave a valid signature over one wrong field, so that field alone must be
  // what refuses the binding. Rows that do not sign again test the signature itself. The expired
  // lease was issued a minute ago and ended 1 ms after that.
  const Case cases[] = {
      {"signed for this device", [](auto&, const auto&) {}, true},
      {"signed with \"lan-local\"", [](auto& l, const auto&) { l.signature_hex = "lan-local"; }, false},
      {"altered after signing", [](auto& l, const auto&) { l.user_id = "u-other"; }, false},
      {"for another device", [](auto& l, const auto& a) { l.device_id = "tcremote-other"; a.sign(l); }, false},
      {"for another device key", [](auto& l, const auto& a) { l.public_key_hex = std::string(64, 'a'); a.sign(l); },
       false},
      {"expired", [](auto& l, const auto& a) { l.expires_at_ms = l.issued_at_ms + 1; a.sign(l); }, false},
      {"signed by another key", [](auto& l, const auto&) { test::TestAuthority{}.sign(l); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in every round, since the round before changed it: a refused lease must remove
    // this user, not leave it bound.
    state().agent_host->set_bound_user_id("u-before");
    auto login = own_login();
    c.spoil(login.lease, authority_);
    const auto view = state().account.sign_in(login, kCloud, false, 30);
    EXPECT_TRUE(view.signed_in);  // a signed-in view either way
    // The expected id is read from the lease after it was altered, and applies just in the row
    // that stays good.
    EXPECT_EQ(state().agent_host->bound_account_user_id(), c.bound ? std::optional<std::string>(login.lease.user_id)
                                                                   : std::nullopt);
  }

  // No key is configured for the cloud: the lease vouches for nothing.
  remote::cloud::set_cloud_trust_settings({});
  state().agent_host->set_bound_user_id("u-before");
  state().account.sign_in(own_login(), kCloud, false, 30);
  EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
}

// ---- Re-announcing ---------------------------------------------------------------

TEST_F(AccountSession, ReAnnouncingBindsTheHostOnlyFromALeaseSignedForThisDevice) {
  auto account = test::signed_in_account();  // its lease is signed by nobody
  store_account(account);
  state().agent_host->set_bound_user_id("u-before");
  state().account.announce_hosting();
  EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
  // A lease that binds nobody does not stop the announcement; binding the host and starting an
  // agent are decided separately.
  EXPECT_EQ(spawned().size(), 1u);  // still announced: the cloud decides what it takes

  // Changes nothing but the lease, so the new result comes from its signature. The stored
  // account's cloud has its key from SetUp().
  account.lease = own_lease();
  store_account(account);
  state().account.announce_hosting();
  EXPECT_EQ(state().agent_host->bound_account_user_id(), "u-1");
}

TEST_F(AccountSession, ReAnnouncingNeedsACloudATokenAndALease) {
  struct Case {
    const char* name;
    // Takes away one thing that an announcement needs from an account that is otherwise complete.
    void (*strip)(AccountSessionView&);
  };
  const Case cases[] = {
      {"signed out", [](AccountSessionView& a) { a = AccountSessionView{}; }},
      {"LAN-only", [](AccountSessionView& a) { a.cloud_url.reset(); }},
      {"no access token", [](AccountSessionView& a) { a.access_token.reset(); }},
      {"no lease", [](AccountSessionView& a) { a.lease.reset(); }},
  };
  // One agent serves all rows: as no row may replace it, its shutdown count has to stay 0 through
  // the whole loop.
  const auto running = install_agent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each row, so that just one thing is absent at a time.
    auto account = test::signed_in_account();
    c.strip(account);
    store_account(account);
    state().account.announce_hosting();
    EXPECT_TRUE(spawned().empty());
    EXPECT_EQ(agent_in_slot(), running);
    EXPECT_EQ(running->shutdowns.load(), 0);
    EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
  }
}

TEST_F(AccountSession, ReAnnouncingReplacesTheAgentWithFreshHostingFacts) {
  persist_local_device_name(state().data_dir, "Kitchen iPad");
  auto account = test::signed_in_account();
  account.lease = own_lease();
  store_account(account);
  // This agent was installed by the fixture and is not among the spawned ones, so the counts below
  // cover announcements alone.
  const auto first = install_agent();
  const std::uint16_t port = start_hosting();

  state().account.announce_hosting();
  auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].cloud_url, kStoredCloud);
  EXPECT_EQ(agents[0].access_token, "access-secret");
  EXPECT_EQ(agents[0].registration.display_name, "Kitchen iPad");
  EXPECT_EQ(agents[0].registration.trp_port, port);
  EXPECT_EQ(agents[0].registration.lan_addrs, state().agent_host->lan_addrs_if_listening());
  EXPECT_EQ(agents[0].registration.targets.size(), 1u);
  EXPECT_EQ(agents[0].host, state().agent_host);  // the agent serves this host's relay opens
  // The former agent is ended exactly once when the new one takes its slot; otherwise two agents
  // would speak for the same device.
  EXPECT_EQ(first->shutdowns.load(), 1);
  EXPECT_EQ(agent_in_slot(), agents[0].mesh);
  EXPECT_EQ(state().agent_host->bound_account_user_id(), "u-1");

  // The listener stopped (hosting not paused): nothing to announce, and it stays stopped.
  state().agent_host->stop_lan_listener();
  // Makes sure that this step tests a stopped listener without a pause; the step after it tests
  // the pause.
  ASSERT_FALSE(state().agent_host->is_shield_paused());
  state().account.announce_hosting();
  // Paused: the same.
  state().agent_host->emergency_stop("test");
  ASSERT_TRUE(state().agent_host->is_shield_paused());
  state().account.announce_hosting();

  agents = spawned();
  ASSERT_EQ(agents.size(), 3u);
  // Agent 0 announced the live listener, so the checks for hosting nothing begin with agent 1.
  for (std::size_t k = 1; k < agents.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(agents[k].registration.trp_port, 0);
    EXPECT_TRUE(agents[k].registration.lan_addrs.empty());
    EXPECT_TRUE(agents[k].registration.targets.empty());
    // Without a listener the agent gets no host.
    EXPECT_EQ(agents[k].host, nullptr);
    // Each announcement ended the agent of the one before, also when nothing was hosted.
    EXPECT_EQ(agents[k - 1].mesh->shutdowns.load(), 1);
  }
  // Announcing must not start the listener again.
  EXPECT_EQ(state().agent_host->trp_port(), 0);
  EXPECT_EQ(agent_in_slot(), agents[2].mesh);
}

// ---- Writing back what the mesh learned ------------------------------------------

TEST_F(AccountSession, AProfileWriteBackNeverUndoesASignOutOrANewSignIn) {
  auto copied = test::signed_in_account();
  store_account(copied);
  auto renamed = copied;
  renamed.display_name = "Bea";

  // Between the copy and the write the user signed out, then signed in again.
  force_sign_out_state(state(), "account_signed_out");
  // The write goes through when the stored account still equals the first argument and is refused
  // otherwise. Without that comparison, the late write would bring back the tokens of an account
  // that has signed out.
  EXPECT_FALSE(state().account.replace_if_unchanged(copied, renamed));
  EXPECT_EQ(stored_account(), AccountSessionView{});
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(AccountSessionView{}));

  const auto other = state().account.sign_in(own_login(), kCloud, false, 30);
  // An account is signed in again, but it is not the copied one: its tokens and lease differ, so
  // the old copy must not replace it.
  EXPECT_FALSE(state().account.replace_if_unchanged(copied, renamed));
  EXPECT_EQ(stored_account(), other);

  // Nothing in between: written, in memory and on disk.
  EXPECT_TRUE(state().account.replace_if_unchanged(other, renamed));
  // The new view is written whole, so both the memory and the file hold all of its fields and not
  // just the changed name.
  EXPECT_EQ(stored_account(), renamed);
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(renamed));
}

// ---- The active lease ------------------------------------------------------------

TEST_F(AccountSession, TheActiveLeaseIsReplacedAndCleared) {
  state().account.set_active_lease(test::sample_mesh_lease());
  EXPECT_EQ(state().account.active_lease(), test::sample_mesh_lease());
  auto other = test::sample_mesh_lease();
  other.lease_id = "lease-2";
  // A second lease simply takes the place of the first, without a clear in between.
  state().account.set_active_lease(other);
  EXPECT_EQ(state().account.active_lease(), other);
  state().account.set_active_lease(std::nullopt);
  EXPECT_EQ(state().account.active_lease(), std::nullopt);
}

TEST_F(AccountSession, AStoreWhoseFileCannotBeWrittenStillMovesTheActiveLease) {
  // A folder where the account file goes: no file can replace it.
  fs::create_directories(file("account.json"));
  // Writing the file fails here, yet the lease in memory must follow the account. Otherwise the
  // process would go on under a lease that no longer matches who is signed in.
  state().account.replace(test::signed_in_account());
  EXPECT_EQ(state().account.active_lease(), test::sample_mesh_lease());
  EXPECT_TRUE(fs::is_directory(file("account.json")));
  // The same in the other direction: signing out clears the active lease even though the file
  // cannot record it.
  state().account.replace(AccountSessionView{});
  EXPECT_EQ(state().account.active_lease(), std::nullopt);
}

TEST_F(AccountSession, TheStoredLeaseBecomesActiveOnlyWhenNoneIs) {
  auto other = test::sample_mesh_lease();
  other.lease_id = "lease-2";
  struct Case {
    const char* name;
    std::optional<proto::records::DeviceMeshLease> active;
    bool signed_in;
    // With no active lease, the stored one is taken if the account is signed in. A lease that is
    // already active stays, even if it differs from the stored one.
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
    // Set after the account is stored, so that the row starts from this lease whatever storing did
    // to the active one.
    state().account.set_active_lease(c.active);
    state().account.ensure_active_lease();
    EXPECT_EQ(state().account.active_lease(), c.after);
  }
}

// ---- A password sign-in, and hosting that changes ----------------------------------

TEST_F(AccountSession, APasswordSignInWhileHostingAnnouncesTheLiveListener) {
  persist_local_device_name(state().data_dir, "Kitchen iPad");
  const auto first = install_agent();
  const std::uint16_t port = start_hosting();
  // Takes the cloud and the token directly, so an agent can run before any account is stored; no
  // account is stored in this test.
  const auto agent = state().account.start_password_sign_in_agent(*kCloud, "access-1");
  auto agents = spawned();
  ASSERT_EQ(agents.size(), 1u);
  // The caller gets the same agent that now sits in the slot.
  EXPECT_EQ(agent, agents[0].mesh);
  EXPECT_EQ(agents[0].cloud_url, *kCloud);
  EXPECT_EQ(agents[0].access_token, "access-1");
  EXPECT_EQ(agents[0].registration.display_name, "Kitchen iPad");
  EXPECT_EQ(agents[0].registration.trp_port, port);
  EXPECT_EQ(agents[0].registration.lan_addrs, state().agent_host->lan_addrs_if_listening());
  EXPECT_EQ(agents[0].registration.targets.size(), 1u);
  EXPECT_EQ(agents[0].host, state().agent_host);
  EXPECT_EQ(first->shutdowns.load(), 1);
  EXPECT_EQ(agent_in_slot(), agents[0].mesh);
  // The sign-in binds nothing; the registration sync after it does.
  EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);

  // Not hosting: announced as a device that hosts nothing.
  state().agent_host->stop_lan_listener();
  // Binds a user first, to show that this call leaves a binding alone, where sign_in() would
  // replace or clear it.
  state().agent_host->set_bound_user_id("u-before");
  state().account.start_password_sign_in_agent(*kCloud, "access-2");
  agents = spawned();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[1].registration.trp_port, 0);
  EXPECT_TRUE(agents[1].registration.lan_addrs.empty());
  EXPECT_EQ(agents[1].host, nullptr);
  EXPECT_EQ(state().agent_host->bound_account_user_id(), "u-before");
}

TEST_F(AccountSession, AHostingChangeIsAnnouncedAgainAndOnlyThen) {
  auto account = test::signed_in_account();
  account.lease = own_lease();
  store_account(account);
  // Starts an agent and leaves a record that no hosting was announced. Later calls compare the
  // host with that record, which is why the next one reports no change.
  state().account.start_password_sign_in_agent(kStoredCloud, "access-secret");
  ASSERT_EQ(spawned().size(), 1u);
  EXPECT_FALSE(state().account.announce_hosting_change()) << "nothing changed";

  const std::uint16_t port = start_hosting();
  EXPECT_TRUE(state().account.announce_hosting_change());
  // The announcement renews the record, so a second call in the same state starts no further
  // agent.
  EXPECT_FALSE(state().account.announce_hosting_change()) << "announced already";
  state().agent_host->stop_lan_listener();
  EXPECT_TRUE(state().account.announce_hosting_change());
  const std::uint16_t again = start_hosting();
  EXPECT_TRUE(state().account.announce_hosting_change());
  state().agent_host->emergency_stop("test");  // paused: nothing to announce
  EXPECT_TRUE(state().account.announce_hosting_change());
  EXPECT_FALSE(state().account.announce_hosting_change());

  const auto agents = spawned();
  ASSERT_EQ(agents.size(), 5u);
  // One port for each agent in order: the password sign-in, the first listener, its stop, the
  // second listener and the pause. The calls that returned false add no agent, which is why there
  // are five.
  const std::uint16_t ports[] = {0, port, 0, again, 0};
  for (std::size_t k = 0; k < agents.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(agents[k].registration.trp_port, ports[k]);
    // The host is handed to an agent exactly when it announces a port.
    EXPECT_EQ(agents[k].host != nullptr, ports[k] != 0);
    if (k > 0) EXPECT_EQ(agents[k - 1].mesh->shutdowns.load(), 1);
  }
  EXPECT_EQ(agent_in_slot(), agents[4].mesh);

  // An agent started without a record (as at start) announced no hosting.
  (void)start_hosting();
  install_agent();
  // The running listener differs from having announced nothing, so the change is found without a
  // record to compare with.
  EXPECT_TRUE(state().account.announce_hosting_change());
  EXPECT_EQ(spawned().back().registration.trp_port, state().agent_host->trp_port());
}

TEST_F(AccountSession, AHostingChangeYieldsToWhatReplacedTheAgentMeanwhile) {
  auto account = test::signed_in_account();
  account.lease = own_lease();
  store_account(account);
  install_agent();
  (void)start_hosting();
  // A sign-out takes the agent out while the announcement's agent starts.
  on_spawn_ = [this] {
    // Runs in the middle of the announcement, after it chose to replace the agent and before the
    // new one is in the slot. The announcement has to notice that the slot changed meanwhile and
    // end its own agent.
    state().account.shut_down_mesh_agent();
    state().agent_host->set_bound_user_id(std::nullopt);
  };
  // False although an agent was started, since that agent did not become the current one.
  EXPECT_FALSE(state().account.announce_hosting_change());
  ASSERT_EQ(spawned().size(), 1u);
  EXPECT_EQ(spawned()[0].mesh->shutdowns.load(), 1) << "the late agent was ended";
  EXPECT_EQ(agent_in_slot(), nullptr);
  // The late announcement must not bind the host again, even though the stored lease is good for
  // this device.
  EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
  on_spawn_ = nullptr;

  // Without an agent, or without a lease, nothing is announced.
  EXPECT_FALSE(state().account.announce_hosting_change());
  install_agent();
  // Now there is an agent again but no lease, so the second condition is tested on its own.
  account.lease.reset();
  store_account(account);
  EXPECT_FALSE(state().account.announce_hosting_change());
  EXPECT_EQ(spawned().size(), 1u);
}

// ---- Signing out, and a sign-out racing a sign-in ------------------------------------

TEST_F(AccountSession, ASignOutEndsTheAgentTheBindingTheLeaseAndTheCloudFilesAndHandsTheHostToTheStandby) {
  const auto login = own_login();
  // A full trusted sign-in, so that there is an agent, a binding, an active lease and a session
  // file to take away. The assertions below confirm this before the sign-out.
  state().account.sign_in(login, kCloud, false, 30);
  test::put_file(file("mesh_peers_cache.json"), "[]");
  ASSERT_TRUE(fs::exists(file("cloud_session.json")));
  ASSERT_EQ(state().agent_host->bound_account_user_id(), "u-1");
  ASSERT_EQ(state().account.active_lease(), login.lease);
  ASSERT_EQ(spawned().size(), 1u);
  const auto agent = spawned()[0].mesh;
  // A private-cloud node this device stands by on takes the host once no lease binds it.
  state().account.set_standby(StandbySelfHostedConfig{"wss://node.example", "123456789", " node-key "});

  bool ended = false;
  const auto view = state().account.sign_out([&] {
    // The sessions end once nothing announces this device for the account or admits it.
    ended = true;
    // The order matters: if the agent or the binding were still there, a peer could be admitted
    // anew while its session was being ended. The host is bound to nobody at this point, so the
    // standby node takes it over after the callback.
    EXPECT_EQ(agent_in_slot(), nullptr);
    EXPECT_EQ(state().agent_host->bound_account_user_id(), std::nullopt);
  });
  // The checks inside the callback count for nothing if it was not called, so the call itself is
  // checked too.
  EXPECT_TRUE(ended);
  EXPECT_EQ(view, AccountSessionView{});
  EXPECT_EQ(stored_account(), AccountSessionView{});
  EXPECT_EQ(test::slurp(file("account.json")), account_file_text(AccountSessionView{}));
  EXPECT_EQ(agent->shutdowns.load(), 1);
  EXPECT_EQ(agent_in_slot(), nullptr);
  EXPECT_EQ(state().account.active_lease(), std::nullopt);
  EXPECT_FALSE(fs::exists(file("cloud_session.json")));
  EXPECT_FALSE(fs::exists(file("mesh_peers_cache.json")));
  // The host goes from the account's user to the scope id of the standby node, so it does not stay
  // unbound after the sign-out.
  EXPECT_EQ(state().agent_host->bound_account_user_id(), private_node_scope_id("node-key"));
  EXPECT_TRUE(state().agent_host->status_view().self_hosted_security_enforced);
}

TEST_F(AccountSession, ASignOutThatComesWhileASignInStartsItsAgentSignsTheWholeAccountOutAfterIt) {
  std::thread sign_out;
  on_spawn_ = [&] {
    // The sign-out gets its own thread and the hook returns without waiting for it, so that the
    // sign-in can go on while the sign-out is pending.
    sign_out = start_thread("sign-out", [this] { (void)force_sign_out_state(state(), "account_signed_out"); });
  };
  const auto login = own_login();
  const auto view = state().account.sign_in(login, kCloud, false, 30);
  on_spawn_ = nullptr;
  // Confirms that the hook ran: joining a thread that was not started would throw.
  ASSERT_TRUE(sign_out.joinable());
  // Joined here and not in the hook: the sign-out is to take effect after the sign-in, which
  // cannot finish while the hook runs.
  sign_out.join();
  // The returned view is the result of the sign-in itself, so it says signed in although the
  // stored account has moved on.
  EXPECT_TRUE(view.signed_in);
  EXPECT_FALSE(stored_account().signed_in);
  ASSERT_EQ(spawned().size(), 1u);
  expect_whole_account(login);
}

TEST_F(AccountSession, SignInsAndSignOutsAtOnceLeaveTheAccountWholeEitherWay) {
  const auto login = own_login();
  // The state is not reset between rounds, so a round may start signed in or signed out, depending
  // on who came last before. The list of spawned agents grows too, so a signed-out result also
  // checks the agents of earlier rounds.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Holds each thread until the other has arrived, so that the two calls overlap as far as
    // possible. A latch counts down once, so each round needs a new one.
    std::latch start(2);
    std::thread in = start_thread("sign-in", [&] {
      start.arrive_and_wait();
      (void)state().account.sign_in(login, kCloud, false, 30);
    });
    std::thread out = start_thread("sign-out", [&] {
      start.arrive_and_wait();
      (void)force_sign_out_state(state(), "account_signed_out");
    });
    in.join();
    out.join();
    // Either order is accepted. What must not happen is a mix, such as a signed-out account whose
    // agent still runs or whose host is still bound.
    expect_whole_account(login);
  }
}

}  // namespace
}  // namespace tavo::app
