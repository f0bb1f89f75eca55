// The account commands that ask the cloud, through the dispatcher against the test
// cloud: what the page gets, what the account, "account.json" and the active lease become,
// and that a refused reply or lease, or an answer that comes after the account signed out
// or changed, changes none of them.

#include "app/commands/cloud_account_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "app/base/device_name.hpp"
#include "app/commands/async_command_fixture.hpp"
#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "support/host_signed_lease.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::app::commands {
namespace {

using namespace std::chrono_literals;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using proto::records::RemoteNodeKind;

// The fixture registers this address, and sign-ins compare against it letter for letter, so a test
// that changes its case gets a refused login.
const std::string kEmail = "ann@example.test";

/// What a command may change: the account in memory, its file and the active lease.
struct Stored {
  // Comparing the whole account view means a changed token, avatar or error text counts as a
  // change, not just the name.
  AccountSessionView account;
  // Raw text rather than parsed fields, so a rewrite that alters any byte of the file shows up as
  // a difference.
  std::string account_file;
  std::optional<proto::records::DeviceMeshLease> active_lease;
  // Memberwise comparison lets one EXPECT_EQ cover memory, disk and lease together. A field added
  // here joins every "changes nothing" check.
  friend bool operator==(const Stored&, const Stored&) = default;
};

// Each test gets its own cloud, account and state, but the cloud trust settings outlive a single
// test, so the fixture saves them and puts them back. Tests sign in through sign_in(), run
// commands through call(), then compare stored() or the request bodies the cloud recorded.
class CloudAccountCommands : public test::AsyncCommandFixture {
 protected:
  // The base class goes first because trust_key() already works on state_. The trust settings are
  // saved before trust_key() replaces them, and the CA file is written before the settings name
  // its path.
  void SetUp() override {
    AsyncCommandFixture::SetUp();
    saved_ = rc::cloud_trust_settings();
    test::put_file(dir_.path() / "ca.pem", cloud_.ca_pem());
    trust_key(cloud_.authority_pubkey_hex());
    cloud_.add_account(kEmail, "pw", "Ann");
  }
  // Restores the shared trust settings before the base class tears down, so the next test does not
  // inherit this cloud's address and key.
  void TearDown() override {
    rc::set_cloud_trust_settings(saved_);
    AsyncCommandFixture::TearDown();
  }

  // Replaces the settings as a whole. The test cloud's CA stays in them even for an empty key, so
  // requests can still connect while no lease key is configured for the cloud. The cached HTTP
  // clients are dropped so that the next command does not use one made under the earlier settings.
  void trust_key(const std::string& key) {
    rc::CloudTrustSettings t;
    t.extra_ca_file = (dir_.path() / "ca.pem").string();
    if (!key.empty()) t.clouds = {{cloud_.base_url(), key}};
    rc::set_cloud_trust_settings(t);
    state_->cloud_caches->http_clients.reset();
  }

  // Without an argument the device carries the key this state holds, so its lease fits. Passing
  // another key gives a lease with the right device id but the wrong key, which is how the
  // refused-lease test separates the two checks.
  test::TestDevice this_device(std::string key = {}) const {
    return {state_->device_id, "Me", "ios", RemoteNodeKind::AndroidDevice, std::nullopt,
            key.empty() ? state_->host_public_key_hex : key};
  }

  /// Signs this device in at the test cloud and stores the account as a sign-in would.
  pc::CloudLoginResponse sign_in(std::string_view trust_mode = "trusted") {
    const auto login = cloud_.sign_in_device(kEmail, this_device());
    AccountSessionView a;
    a.signed_in = true;
    a.email = login.email;
    a.display_name = login.display_name;
    a.cloud_url = cloud_.base_url();
    a.device_id = state_->device_id;
    a.access_token = login.access_token;
    a.refresh_token = login.refresh_token;
    a.lease = login.lease;
    a.trust_mode = trust_mode;
    // 45 differs from the 30 that the sign-in command stores, so a refresh that reset the timeout
    // instead of keeping it would be noticed.
    a.temp_idle_timeout_mins = 45;
    store(a);
    return login;
  }

  // Memory takes the account as given, while the file depends on its trust mode: for a "temporary"
  // account the file reads as signed out. Nothing here sets the active lease explicitly.
  void store(const AccountSessionView& a) {
    {
      state_->account.hold(a);
    }
    persist_account_respecting_trust_mode(state_->data_dir, a);
  }

  AccountSessionView account() {
    return state_->account.view();
  }

  // Reads the three places one after another, so take it while no command is running, or from a
  // reply hook while the command waits for the cloud.
  Stored stored() { return {account(), test::slurp(state_->data_dir / "account.json"), state_->account.active_lease()}; }

  // "(none)" keeps a request that was not sent apart from one sent with an empty body.
  std::string last_body(const std::string& route) const {
    const auto all = cloud_.requests_to(route);
    return all.empty() ? std::string("(none)") : all.back().body;
  }

  // The trust settings as they were before this test, held for TearDown().
  rc::CloudTrustSettings saved_;
  test::TestCloud cloud_;
};

// The answer must match the account now in memory, and memory must match the file. The tokens and
// the lease id have to differ from the first sign-in, while the trust mode and idle timeout carry
// over from the old account because the cloud's reply is not their source.
TEST_F(CloudAccountCommands, RefreshRenewsATrustedSessionAndRotatesItsToken) {
  const auto first = sign_in();
  const std::string page = call("refresh_cloud_session");
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  const auto now = account();
  EXPECT_EQ(page, write_account_json(now));
  ASSERT_TRUE(now.access_token && now.refresh_token);
  EXPECT_EQ(page.find(*now.access_token), std::string::npos);  // no token reaches the page
  EXPECT_EQ(page.find(*now.refresh_token), std::string::npos);
  EXPECT_NE(now.access_token, first.access_token);
  EXPECT_NE(now.refresh_token, first.refresh_token);
  EXPECT_NE(now.lease->lease_id, first.lease.lease_id);
  EXPECT_EQ(now.trust_mode, "trusted");
  EXPECT_EQ(now.temp_idle_timeout_mins, 45U);
  EXPECT_EQ(now.cloud_error, std::nullopt);
  EXPECT_EQ(state_->account.active_lease(), now.lease);
  EXPECT_EQ(test::slurp(state_->data_dir / "account.json"), account_file_text(now));
  // The whole body is compared, so this also pins the order of the fields and that the token sent
  // is the one from before the refresh.
  EXPECT_EQ(last_body("POST /v1/auth/refresh"),
            R"({"refresh_token":")" + first.refresh_token +
                R"(","device_id":")" + state_->device_id + R"("})");

  // The rotated token renews again; the used one would have been refused.
  EXPECT_FALSE(call("refresh_cloud_session").starts_with("ERR"));
  EXPECT_NE(account().refresh_token, now.refresh_token);
}

// The second round can succeed only with the token the first round put in memory, since the files
// hold no session to fall back on.
TEST_F(CloudAccountCommands, ATemporarySessionRefreshesMoreThanOnceAndKeepsNothingOnDisk) {
  sign_in("temporary");
  // The text of a default account, which is what "account.json" must hold after each refresh of a
  // temporary session.
  const std::string signed_out_file = account_file_text(AccountSessionView{});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = account();
    const std::string page = call("refresh_cloud_session");
    ASSERT_FALSE(page.starts_with("ERR")) << page;
    const auto now = account();
    EXPECT_EQ(now.trust_mode, "temporary");
    ASSERT_TRUE(now.refresh_token);
    EXPECT_NE(now.refresh_token, before.refresh_token);
    EXPECT_EQ(test::slurp(state_->data_dir / "account.json"), signed_out_file);
    EXPECT_FALSE(std::filesystem::exists(state_->data_dir / "cloud_session.json"));
    EXPECT_EQ(state_->account.active_lease(), now.lease);  // held by this run only
  }
}

// Two ways to be unable to ask: a token without a cloud address, then an address with an empty
// token. Both give the same error, so an empty token counts as a missing one.
TEST_F(CloudAccountCommands, RefreshWithoutTokenOrCloudAsksNothing) {
  auto a = account();
  a.refresh_token = "rt_x";
  store(a);  // no cloud URL
  EXPECT_EQ(call("refresh_cloud_session"), "ERR no cloud refresh token available");
  a.cloud_url = cloud_.base_url();
  a.refresh_token = "";
  store(a);
  EXPECT_EQ(call("refresh_cloud_session"), "ERR no cloud refresh token available");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudAccountCommands, ARefusedReplyOrLeaseChangesNothing) {
  sign_in();
  const Stored before = stored();
  // Same public key as this device but another device id, so the id alone is the reason for
  // refusal.
  const auto other_device = cloud_.sign_in_device(
      kEmail, test::TestDevice{"someone-else", "X", "linux", RemoteNodeKind::LinuxDesktop, {}, state_->host_public_key_hex});
  // The right device id with a key of 64 "e" characters, so the refusal has to come from the key
  // check.
  const auto other_key = cloud_.sign_in_device(kEmail, this_device(std::string(64, 'e')));
  // Names this device and its key correctly. It is refused only in the case that trusts a
  // different authority's key.
  const auto good = cloud_.sign_in_device(kEmail, this_device());
  struct Case {
    const char* what;
    std::optional<test::ScriptedReply> reply;
    std::string key;
    // Also serves as a switch: zero uses the reply as listed, anything else makes the loop build a
    // lease at that offset of the cloud's clock.
    std::chrono::milliseconds clock{0};
    std::string error_prefix;
  } cases[] = {
      {"401 with an error text", test::ScriptedReply::json(401, R"({"error":"refresh token expired"})"),
       cloud_.authority_pubkey_hex(), 0ms, "ERR refresh token expired"},
      {"200 that is not JSON", test::ScriptedReply::json(200, "not json"), cloud_.authority_pubkey_hex(), 0ms,
       "ERR invalid cloud refresh response: error decoding response body for url (" + cloud_.base_url() +
           "/v1/auth/refresh)"},
      {"lease of another device", test::ScriptedReply::json(200, pc::write_cloud_json(other_device)),
       cloud_.authority_pubkey_hex(), 0ms, "ERR LEASE_INVALID: lease names another device"},
      {"lease of another key", test::ScriptedReply::json(200, pc::write_cloud_json(other_key)),
       cloud_.authority_pubkey_hex(), 0ms, "ERR LEASE_INVALID: lease names another device key"},
      {"lease of another authority", test::ScriptedReply::json(200, pc::write_cloud_json(good)),
       test::TestAuthority().pubkey_hex(), 0ms, "ERR LEASE_INVALID: invalid device mesh lease"},
      {"expired lease", test::ScriptedReply::json(200, pc::write_cloud_json(other_key)),
       cloud_.authority_pubkey_hex(), -48h, "ERR LEASE_INVALID: "},
  };
  // Not const, because the expired-lease case fills in its reply and error text inside the loop.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew in each round, otherwise the foreign authority key of one case would still apply to
    // the next and hide the reason that case is about.
    trust_key(c.key);
    // The lease has to be issued while the cloud's clock stands 48 hours back, and the clock
    // returns before the command runs. The reply and the error prefix from the table are both
    // replaced, so the check asks for the expiry text and not just LEASE_INVALID.
    if (c.clock != 0ms) {
      // Issued two days ago by the cloud's clock: over by ours.
      cloud_.advance_clock(c.clock);
      c.reply = test::ScriptedReply::json(200, pc::write_cloud_json(cloud_.sign_in_device(kEmail, this_device())));
      cloud_.advance_clock(-c.clock);
      c.error_prefix = "ERR LEASE_INVALID: device mesh lease expired or not yet valid";
    }
    cloud_.script("POST /v1/auth/refresh", *c.reply);
    const std::string r = call("refresh_cloud_session");
    EXPECT_TRUE(r.starts_with(c.error_prefix)) << r;
    // Compared with the one snapshot taken before the loop, so a case that left something behind
    // would fail here and in the rounds after it.
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(CloudAccountCommands, WithoutAConfiguredKeyTheLeaseIsKeptButTheAccountSaysSo) {
  sign_in();
  // Taken away after the sign-in, so the refresh meets a cloud it can reach but whose lease key it
  // does not know.
  trust_key("");
  const std::string page = call("refresh_cloud_session");
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  EXPECT_EQ(account().cloud_error, rc::cloud_authority_unknown_text(cloud_.base_url()));
  EXPECT_TRUE(account().lease);
}

// The two empty strings are read differently: an empty refresh token means "no new one" and the
// old stays usable, an empty avatar means the account has none.
TEST_F(CloudAccountCommands, AnEmptyRefreshTokenInTheReplyKeepsTheOldOneAndAnEmptyAvatarIsNone) {
  const auto first = sign_in();
  auto reply = cloud_.sign_in_device(kEmail, this_device());
  reply.refresh_token.clear();
  reply.avatar.clear();
  cloud_.script("POST /v1/auth/refresh", test::ScriptedReply::json(200, pc::write_cloud_json(reply)));
  ASSERT_FALSE(call("refresh_cloud_session").starts_with("ERR"));
  EXPECT_EQ(account().refresh_token, first.refresh_token);
  // The new access token proves the reply was applied, so the unchanged refresh token is a choice
  // and not a skipped update.
  EXPECT_EQ(account().access_token, reply.access_token);
  EXPECT_EQ(account().avatar, std::nullopt);
}

TEST_F(CloudAccountCommands, ProfileSignedInTakesWhatTheCloudAnswers) {
  sign_in();
  // Fields the page leaves out are left out of the request too. The cloud receives "{}" and
  // answers with the name it already holds.
  const std::string page = call("update_account_profile", "{}");
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  EXPECT_EQ(last_body("PUT /v1/auth/profile"), "{}");
  EXPECT_EQ(account().display_name, "Ann");

  cloud_.script("PUT /v1/auth/profile",
                test::ScriptedReply::json(200, R"({"user_id":"u","email":"e","display_name":"Cloud Name",)"
                                               R"("avatar":"https://a.example/p.png","updated_at_ms":1})"));
  // For a signed-in account the values go out untouched: the blanks around "Sent" stay, and the
  // empty avatar is sent rather than dropped.
  ASSERT_FALSE(call("update_account_profile", R"({"displayName":" Sent ","avatar":""})").starts_with("ERR"));
  EXPECT_EQ(last_body("PUT /v1/auth/profile"), R"({"display_name":" Sent ","avatar":""})");
  // The reply deliberately names something other than what was sent, showing that the account
  // follows the cloud's answer.
  EXPECT_EQ(account().display_name, "Cloud Name");
  EXPECT_EQ(account().avatar, "https://a.example/p.png");
  EXPECT_EQ(test::slurp(state_->data_dir / "account.json"), account_file_text(account()));

  const Stored before = stored();
  cloud_.script("PUT /v1/auth/profile", test::ScriptedReply::json(403, R"({"message":"profile locked"})"));
  // The cloud's own message becomes the error text, and the name that was sent must not remain in
  // the account.
  EXPECT_EQ(call("update_account_profile", R"({"displayName":"X"})"), "ERR profile locked");
  EXPECT_EQ(stored(), before);
}

/// A mesh agent that reports the profile it was last given.
class ReportingMesh : public CloudMeshHandle {
 public:
  explicit ReportingMesh(MeshProfile profile) : profile_(std::move(profile)) {}
  bool is_auth_expired() const override { return false; }
  // Keeps giving the last profile it holds. Unless the command tells the agent about a change,
  // this would still be the old name.
  std::optional<MeshProfile> latest_profile() const override { return profile_; }
  // The profile command's change has to arrive here, or the next sync would take the old report as
  // news.
  void note_profile(const MeshProfile& profile) override { profile_ = profile; }
  void shutdown() override {}

 private:
  MeshProfile profile_;
};

TEST_F(CloudAccountCommands, AProfileChangeIsNotSetBackByTheAgentsEarlierReport) {
  sign_in();
  state_->account.adopt_mesh_agent(std::make_shared<ReportingMesh>(MeshProfile{"Ann", std::nullopt}));
  // No value means the agent's report holds nothing new for the account. Checking it first makes
  // sure that the same result after the command is not due to a leftover difference.
  EXPECT_EQ(state_->account.take_mesh_profile(), std::nullopt);  // in step before the change
  cloud_.script("PUT /v1/auth/profile",
                test::ScriptedReply::json(200, R"({"user_id":"u","email":"e","display_name":"Ann Renamed",)"
                                               R"("avatar":"https://a.example/p.png","updated_at_ms":2})"));
  ASSERT_FALSE(call("update_account_profile", R"({"displayName":"Ann Renamed"})").starts_with("ERR"));
  // The housekeeping's next sync keeps the change.
  EXPECT_EQ(state_->account.take_mesh_profile(), std::nullopt);
  EXPECT_EQ(account().display_name, "Ann Renamed");
  EXPECT_EQ(account().avatar, "https://a.example/p.png");
  state_->account.shut_down_mesh_agent();
}

// Without a session the values are cleaned locally. A blank name is ignored and the old one stays,
// whereas an empty avatar removes the picture, so the two fields treat blank input differently.
TEST_F(CloudAccountCommands, ProfileSignedOutChangesOnlyTheLocalAccount) {
  auto a = account();
  a.display_name = "Old";
  a.avatar = "pic";
  store(a);
  call("update_account_profile", R"({"displayName":"  New Name  "})");
  EXPECT_EQ(account().display_name, "New Name");
  EXPECT_EQ(account().avatar, "pic");
  // The name is blank and the avatar is not: "New Name" stays, and " p2 " is stored as "p2", which
  // shows that each field is handled separately.
  call("update_account_profile", R"({"displayName":"   ","avatar":" p2 "})");
  EXPECT_EQ(account().display_name, "New Name");
  EXPECT_EQ(account().avatar, "p2");
  // The name is absent here and the avatar is empty, which clears the avatar.
  call("update_account_profile", R"({"avatar":""})");
  EXPECT_EQ(account().avatar, std::nullopt);
  EXPECT_EQ(test::slurp(state_->data_dir / "account.json"), account_file_text(account()));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudAccountCommands, EnrollTokenNeedsASignInAndSendsThirtyMinutes) {
  // Refused before anything is sent, as the empty request list below confirms.
  EXPECT_EQ(call("create_device_enroll_token", R"({"presetName":"Lab"})"),
            "ERR 请先登录 TaVo 云端账号后再生成一键接入命令");
  EXPECT_TRUE(cloud_.requests().empty());

  sign_in();
  // The preset name is trimmed from " Lab " to "Lab", and the lifetime is fixed by the command: 30
  // minutes of 60 seconds give 1800.
  const std::string page = call("create_device_enroll_token", R"({"presetName":" Lab ","allowMcp":true})");
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  EXPECT_EQ(last_body("POST /v1/mesh/devices/enroll-token"), R"({"preset_name":"Lab","ttl_secs":1800,"allow_mcp":true})");
  // The token and its expiry vary between runs, so only the start and the end of the answer are
  // compared.
  EXPECT_TRUE(page.starts_with(R"({"enroll_token":")")) << page;
  EXPECT_TRUE(page.ends_with(R"(,"preset_name":"Lab","allow_mcp":true})")) << page;

  cloud_.script("POST /v1/mesh/devices/enroll-token",
                test::ScriptedReply::json(200, R"({"enroll_token":"et_1","expires_at_ms":7})"));
  // A preset name of blanks counts as none and is missing from both the request and the answer. A
  // missing allowMcp is sent as an explicit false.
  EXPECT_EQ(call("create_device_enroll_token", R"({"presetName":"   "})"),
            R"({"enroll_token":"et_1","expires_at_ms":7,"allow_mcp":false})");
  EXPECT_EQ(last_body("POST /v1/mesh/devices/enroll-token"), R"({"ttl_secs":1800,"allow_mcp":false})");

  cloud_.script("POST /v1/mesh/devices/enroll-token", test::ScriptedReply::json(403, R"({"message":"plan limit"})"));
  EXPECT_EQ(call("create_device_enroll_token"), "ERR plan limit");
}

// Runs each command against each interruption, eight pairs in all. The interruption happens inside
// the cloud's reply hook, after the command has sent its request and before it sees the answer.
// The command must then notice that the account it asked for is no longer the current one and
// store nothing.
TEST_F(CloudAccountCommands, AnAnswerForAnAccountGoneMeanwhileChangesNothing) {
  // Each call is a new sign-in at the cloud, so every reply built from it is one the command would
  // accept if the account had stayed.
  const auto fresh = [&] { return cloud_.sign_in_device(kEmail, this_device()); };
  pc::CloudPolicyRefreshResponse policy;
  policy.user_id = "user-1";
  policy.display_name = "Policy Name";
  policy.policy = *json::RawJson::parse("{}");
  policy.lease = fresh().lease;
  const struct {
    std::string command;
    std::string route;
    std::string body;
    // True for the node list, which changes no account: its answer is still returned, but it must
    // not be written to the peer cache for an account that has gone.
    bool answers;  // the page still gets the cloud's answer
  } commands[] = {
      {"refresh_cloud_session", "POST /v1/auth/refresh", pc::write_cloud_json(fresh()), false},
      {"refresh_cloud_policy", "GET /v1/mesh/policy", pc::write_cloud_json(policy), false},
      {"update_account_profile", "PUT /v1/auth/profile",
       R"({"user_id":"u","email":"e","display_name":"Cloud Name","avatar":"","updated_at_ms":1})", false},
      {"list_cloud_mesh_nodes", "GET /v1/mesh/nodes", "[]", true},
  };
  // What lands while the cloud answers: a sign-out, or a sign-in that replaced the account.
  const struct {
    std::string what;
    std::function<void()> act;
  } meanwhile[] = {
      {"sign-out", [&] { force_sign_out_state(*state_, "signed_out_by_user"); }},
      {"new sign-in",
       [&, login = fresh()] {
         // The e-mail stays the same and just the tokens and the lease change, so a command that
         // compared addresses would miss this replacement.
         auto a = account();
         a.access_token = login.access_token;
         a.refresh_token = login.refresh_token;
         a.lease = login.lease;
         store(a);
       }},
  };
  for (const auto& c : commands) {
    for (const auto& m : meanwhile) {
      SCOPED_TRACE(c.command + " / " + m.what);
      // Starts each round from a signed-in account with tokens of its own, since the round before
      // ended signed out or replaced.
      sign_in();
      std::error_code ignored;
      // Removed up front, so that finding the file at the end of the round can only mean it was
      // written during the round. The error code overload keeps a failed removal from throwing.
      std::filesystem::remove(state_->data_dir / "cloud_session.json", ignored);
      // Cleared so that a late answer that still activated its lease would show in the comparison.
      state_->account.set_active_lease(std::nullopt);
      Stored after;
      test::ScriptedReply reply = test::ScriptedReply::json(200, c.body);
      // The snapshot is taken after the interruption and before the reply, so it holds the state
      // the interruption left. If the request were never made it would stay empty and the
      // comparison below would fail.
      reply.before_reply = [&] {
        m.act();
        after = stored();
      };
      cloud_.script(c.route, reply);
      const std::string page = call(c.command);
      // Commands that change the account must report the changed account as an error, while the
      // node list must succeed.
      EXPECT_EQ(page.starts_with("ERR"), !c.answers) << page;
      if (!c.answers) EXPECT_EQ(page, "ERR " + std::string(kAccountChangedText));
      EXPECT_EQ(stored(), after);
      EXPECT_FALSE(std::filesystem::exists(state_->data_dir / "cloud_session.json"));
      EXPECT_FALSE(std::filesystem::exists(state_->data_dir / "mesh_peers_cache.json"));
    }
  }
}

// A name the mesh reports while a session is renewed does not cost the renewed session:
// the cloud may already have used up the refresh token it replaced.
TEST_F(CloudAccountCommands, ARenewedSessionHoldsAcrossANameReportedMeanwhile) {
  sign_in();
  const auto login = cloud_.sign_in_device(kEmail, this_device());
  test::ScriptedReply reply = test::ScriptedReply::json(200, pc::write_cloud_json(login));
  reply.before_reply = [&] {
    // Changes the name but leaves the tokens alone, so this is still the same session. Together
    // with the test above it marks the line: a replaced session rejects the answer, an edited
    // profile does not.
    auto a = account();
    a.display_name = "Reported Meanwhile";
    store(a);
  };
  cloud_.script("POST /v1/auth/refresh", reply);
  const std::string page = call("refresh_cloud_session");
  EXPECT_FALSE(page.starts_with("ERR")) << page;
  EXPECT_EQ(account().access_token, login.access_token);
  EXPECT_EQ(account().refresh_token, login.refresh_token);
  // The renewed session must reach the disk too, or a restart would come back with the replaced
  // refresh token.
  EXPECT_TRUE(std::filesystem::exists(state_->data_dir / "cloud_session.json"));
}

// ---- Password sign-in ------------------------------------------------------------

std::string sign_in_payload(std::string_view email, std::optional<std::string_view> password,
                            std::optional<std::string_view> mode, std::optional<std::string> cloud = std::nullopt,
                            std::optional<std::string_view> display_name = std::nullopt) {
  // An argument without a value leaves its key out of the payload, while an empty string is sent
  // as such. The tests rely on this to tell a missing password from an empty one.
  boost::json::object o{{"email", email}};
  if (password) o["password"] = *password;
  if (mode) o["mode"] = *mode;
  if (cloud) o["cloudUrl"] = *cloud;
  if (display_name) o["displayName"] = *display_name;
  return boost::json::serialize(o);
}

TEST_F(CloudAccountCommands, SignInRefusesBadInputBeforeAnyRequestAndChangesNothing) {
  const std::string cloud = cloud_.base_url();
  struct Case {
    std::string payload;
    std::string error;
  };
  // Blanks are trimmed before the address is judged, and an "@" alone does not make it valid, not
  // even in "lan" mode. The password limit counts characters, not bytes: "密码密码密" is 15 bytes in
  // UTF-8 but 5 characters, one short of 6. The mode is matched without regard to case, so
  // "REGISTER" falls under the same limit.
  const Case cases[] = {
      {sign_in_payload("a@b", "pw", std::nullopt, cloud), "please enter a valid email address"},
      {sign_in_payload("  a@b  ", "pw", std::nullopt, cloud), "please enter a valid email address"},
      {sign_in_payload("nobody.example.test", "pw", std::nullopt, cloud), "please enter a valid email address"},
      {sign_in_payload("a@b", std::nullopt, "lan"), "please enter a valid email address"},
      {sign_in_payload(kEmail, "12345", "register", cloud), "password must be at least 6 characters"},
      {sign_in_payload(kEmail, "密码密码密", "REGISTER", cloud), "password must be at least 6 characters"},
      {sign_in_payload(kEmail, std::nullopt, "register", cloud), "password must be at least 6 characters"},
      {sign_in_payload(kEmail, std::nullopt, std::nullopt, cloud), "password is required to sign in to TaVo Cloud"},
      {sign_in_payload(kEmail, "", "login", cloud), "password is required to sign in to TaVo Cloud"},
  };
  const Stored before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(call("sign_in_avantis_account", c.payload), "ERR " + c.error);
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(std::filesystem::exists(state_->data_dir / "cloud_session.json"));
}

TEST_F(CloudAccountCommands, SignInStoresATrustedSessionAndBindsNothing) {
  // Stored beforehand so that the login body can be checked for it as device_name.
  persist_local_device_name(state_->data_dir, "Kitchen iPad");
  // Cleared first, so that a sign-in which bound the host to the account would be visible at the
  // end.
  state_->agent_host->set_bound_user_id(std::nullopt);
  // The e-mail's letter case stays as typed (this cloud matches it exactly).
  EXPECT_EQ(call("sign_in_avantis_account", sign_in_payload("Ann@Example.Test", "pw", std::nullopt, cloud_.base_url())),
            "ERR invalid email or password");
  EXPECT_TRUE(last_body("POST /v1/auth/login").starts_with(R"({"email":"Ann@Example.Test",)"));

  // Blanks around the e-mail go; any mode but two signs in; every "/" at the end of the
  // cloud's address goes.
  const std::string page =
      call("sign_in_avantis_account", sign_in_payload("  ann@example.test ", "pw", " Other ", cloud_.base_url() + "///"));
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  EXPECT_EQ(last_body("POST /v1/auth/login"),
            R"({"email":"ann@example.test","password":"pw","device_id":")" + state_->device_id +
                R"(","device_name":"Kitchen iPad","os_platform":"ios","node_kind":"android_device","apk_flavor":"full",)"
                R"("public_key_hex":")" + state_->host_public_key_hex + R"("})");

  const auto now = account();
  EXPECT_EQ(page, write_account_json(now));
  EXPECT_TRUE(now.signed_in);
  EXPECT_EQ(now.email, kEmail);
  EXPECT_EQ(now.display_name, "Ann");
  EXPECT_EQ(now.cloud_url, cloud_.base_url());
  EXPECT_EQ(now.device_id, state_->device_id);
  EXPECT_EQ(now.trust_mode, "trusted");
  // The command's own default, since the payload says nothing about a timeout.
  EXPECT_EQ(now.temp_idle_timeout_mins, 30U);
  EXPECT_EQ(now.cloud_error, std::nullopt);
  ASSERT_TRUE(now.access_token && now.refresh_token && now.lease);
  EXPECT_EQ(page.find(*now.access_token), std::string::npos);
  EXPECT_EQ(now.lease->device_id, state_->device_id);
  EXPECT_EQ(state_->account.active_lease(), now.lease);
  EXPECT_EQ(test::slurp(state_->data_dir / "account.json"), account_file_text(now));
  // Read back through the loader, so this checks that a later start could resume the session, not
  // merely that a file exists.
  const auto session = load_cloud_session(state_->data_dir);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->cloud_base_url, cloud_.base_url());
  EXPECT_EQ(session->refresh_token, *now.refresh_token);
  // The host learns of the account through the next announcement, not here.
  EXPECT_EQ(state_->agent_host->bound_account_user_id(), std::nullopt);
}

// The user signed in while this device hosted: the cloud hears the live listener at once
// (not a device without port or addresses), and again when hosting changes.
TEST_F(CloudAccountCommands, ASignInWhileHostingAnnouncesTheListenerAndItsChanges) {
  std::uint16_t port = 0;
  {
    // The listener is started from the test's thread, so the runtime is entered for that call.
    // Port 0 lets the system choose a free port, and the returned one is what the announcement
    // must carry.
    Runtime::Enter enter(rt_.get());
    port = state_->agent_host->start_lan_listener(0, "127.0.0.1");
  }
  ASSERT_NE(port, 0);
  const std::string page = call("sign_in_avantis_account", sign_in_payload(kEmail, "pw", std::nullopt, cloud_.base_url()));
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  // Both texts must occur in the same message. The comma after the number keeps a port from
  // matching a longer one: 1758 is not found in a message with 17582.
  const auto announced = [&](std::uint16_t p) {
    const std::string field = "\"trp_port\":" + std::to_string(p) + ",";
    return cloud_.wait_for_signal(
        state_->device_id,
        [&](const test::SignalRecord& r) {
          return std::ranges::any_of(r.messages, [&](const std::string& m) {
            return m.find("\"register_device\"") != std::string::npos && m.find(field) != std::string::npos;
          });
        },
        30s);
  };
  EXPECT_TRUE(announced(port));
  // False means there is nothing new to tell: the sign-in already announced the port now in use.
  EXPECT_FALSE(state_->account.announce_hosting_change()) << "announced as it hosts";

  state_->agent_host->stop_lan_listener();
  // Stopping the listener makes the last announcement outdated, so this call sends one, and the
  // cloud then hears port 0.
  EXPECT_TRUE(state_->account.announce_hosting_change());
  EXPECT_TRUE(announced(0));
}

// Mode and name are trimmed, and the mode's case does not matter. The registration's reply already
// carries the session, so no separate login request follows.
TEST_F(CloudAccountCommands, RegisterSendsTheTrimmedNameAndSignsTheNewAccountIn) {
  const std::string page = call("sign_in_avantis_account",
                                sign_in_payload("bo@example.test", "secret-one", " REGISTER ", cloud_.base_url(), "  Bo "));
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  EXPECT_TRUE(last_body("POST /v1/auth/register").starts_with(R"({"email":"bo@example.test","password":"secret-one","display_name":"Bo",)"))
      << last_body("POST /v1/auth/register");
  EXPECT_EQ(account().email, "bo@example.test");
  EXPECT_EQ(account().display_name, "Bo");
  EXPECT_TRUE(cloud_.requests_to("POST /v1/auth/login").empty());

  // Registering the same address again: the cloud's word, and the account stays.
  const Stored before = stored();
  EXPECT_EQ(call("sign_in_avantis_account", sign_in_payload("bo@example.test", "secret-one", "register", cloud_.base_url())),
            "ERR email already registered");
  EXPECT_EQ(stored(), before);
}

TEST_F(CloudAccountCommands, AFailedSignInLeavesTheAccountItsFilesAndItsLease) {
  sign_in();
  const Stored before = stored();
  // This file is not part of Stored, so it is kept and compared separately.
  const std::string session_file = test::slurp(state_->data_dir / "cloud_session.json");
  struct Case {
    std::string payload;
    std::string error_start;
  };
  // Covers a refusal by the cloud, a connection that fails for either request, and no cloud to
  // ask. An address of blanks and slashes trims down to nothing and is treated like a missing one.
  const Case cases[] = {
      {sign_in_payload(kEmail, "wrong", std::nullopt, cloud_.base_url()), "ERR invalid email or password"},
      // Nobody listens there.
      {sign_in_payload(kEmail, "pw", std::nullopt, std::string("https://127.0.0.1:1")),
       "ERR cloud login request failed: "},
      {sign_in_payload(kEmail, "secret6", "register", std::string("https://127.0.0.1:1")),
       "ERR cloud register request failed: "},
      // Without a cloud named, the configured official one; this test configures none.
      {sign_in_payload(kEmail, "pw", std::nullopt, std::string(" /// ")), "ERR CLOUD_NOT_CONFIGURED"},
      {sign_in_payload(kEmail, "pw", std::nullopt), "ERR CLOUD_NOT_CONFIGURED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string answer = call("sign_in_avantis_account", c.payload);
    EXPECT_TRUE(answer.starts_with(c.error_start)) << answer;
    // Also proves that the earlier session survives: a failed attempt must not sign the user out.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(test::slurp(state_->data_dir / "cloud_session.json"), session_file);
  }
}

TEST_F(CloudAccountCommands, ALanOnlySessionAsksNoCloudAndBindsNothing) {
  state_->agent_host->set_bound_user_id(std::nullopt);
  proto::records::DeviceMeshLease earlier;
  // Put in place so that the empty active lease checked below shows that the sign-in dropped it,
  // not that there was none.
  earlier.lease_id = "lease-earlier";
  state_->account.set_active_lease(earlier);
  const std::string page = call("sign_in_avantis_account", sign_in_payload("  @lan.test ", std::nullopt, " LAN "));
  ASSERT_FALSE(page.starts_with("ERR")) << page;
  EXPECT_TRUE(cloud_.requests().empty());
  // Built from a default account with just these fields set, so comparing the whole object also
  // shows that a LAN session has no tokens, lease or cloud address.
  AccountSessionView expected;
  expected.signed_in = true;
  expected.email = "@lan.test";
  expected.display_name = "";
  expected.device_id = state_->device_id;
  EXPECT_EQ(account(), expected);
  EXPECT_EQ(page, write_account_json(expected));
  EXPECT_EQ(test::slurp(state_->data_dir / "account.json"), account_file_text(expected));
  EXPECT_EQ(state_->account.active_lease(), std::nullopt);
  // A typed address vouches for nobody: controllers still need the PIN.
  EXPECT_EQ(state_->agent_host->bound_account_user_id(), std::nullopt);
}

}  // namespace
}  // namespace tavo::app::commands
