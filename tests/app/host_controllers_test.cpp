// Who a controller is and what it may do: same-account admission, trusted controllers and
// their scopes, revocation, the MCP switches; and the sessions the host follows, with the
// events its shell hears.

#include "agent_host_fixture.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/server/reconnect_ticket.hpp"
#include "remote/vault/trusted_controllers.hpp"

namespace tavo::test {
namespace {

std::string fresh_key() { return remote::e2ee::HostIdentityKeypair::generate_ephemeral()->pubkey_hex(); }

TEST_F(AgentHostTest, SameAccountAdmissionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> bound;
    std::optional<std::string> presented;
    bool require_verify;
    bool needs_verification;
  };
  const Case cases[] = {
      {"same account", "user-7", "user-7", false, false},
      {"same after trimming", "user-7", "  user-7 ", false, false},
      {"other account", "user-7", "user-8", false, true},
      {"private binding", "private:user-7", "private:user-7", false, true},
      {"not bound", std::nullopt, "user-7", false, true},
      {"no account presented", "user-7", std::nullopt, false, true},
      {"bound with blanks", " user-7", "user-7", false, true},
      {"user asks same account to verify", "user-7", "user-7", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().set_bound_user_id(c.bound ? std::optional<std::string_view>(*c.bound) : std::nullopt);
    host().set_security_options(std::nullopt, std::nullopt, c.require_verify);
    std::optional<std::string_view> presented;
    if (c.presented) presented = *c.presented;
    EXPECT_EQ(host().requires_verification_for(presented, false, true), c.needs_verification);
  }
}

TEST_F(AgentHostTest, ScopeTable) {
  const std::string viewer = fresh_key(), wildcard = fresh_key(), full = fresh_key(), stranger = fresh_key();
  {
    auto vault = remote::vault::TrustedControllerVault::load_or_create(data_dir());
    ASSERT_TRUE(vault) << vault.error();
    ASSERT_TRUE((*vault)->enroll("viewer", viewer, "Viewer", "android", {"desktop_view"}, g_host_clock));
    ASSERT_TRUE((*vault)->enroll("wild", wildcard, "Wild", "macos", {"*"}, g_host_clock));
  }
  start_hosting();
  ASSERT_TRUE(host().enroll_trusted_controller("full", full, "Full", "windows"));
  struct Case {
    const char* name;
    std::optional<std::string> key;
    const char* scope;
    const char* refusal;  // code of the refusal, none when allowed
  };
  const Case cases[] = {
      {"held scope", viewer, "desktop_view", nullptr},
      {"scope not held", viewer, "file_transfer", "SCOPE_DENIED"},
      {"wildcard", wildcard, "file_transfer", nullptr},
      {"default scopes of an enrolment", full, "desktop_control", nullptr},
      {"terminal on this platform, even with *", wildcard, "terminal_exec", "TERMINAL_DISABLED"},
      {"terminal without a key", std::nullopt, "terminal_exec", "TERMINAL_DISABLED"},
      {"untrusted key", stranger, "file_transfer", nullptr},
      {"no key", std::nullopt, "desktop_control", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    auto r = host().check_controller_scope(key, c.scope);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(std::string(c.refusal) + ": ")) << r.error();
      if (std::string_view(c.refusal) == "SCOPE_DENIED") {
        EXPECT_NE(r.error().find("[file_transfer]"), std::string::npos);
      }
    }
  }
}

TEST_F(AgentHostTest, RevocationEndsTheControllersSessionsAndScopes) {
  const std::string key = fresh_key();
  start_hosting();
  auto entry = host().enroll_trusted_controller("ctl-9", key, "Laptop", "windows");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(host().verify_trusted_controller(key));
  const auto audit = host().list_security_audit_logs(5);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].event, "trusted_controller_enrolled");
  EXPECT_EQ(audit[0].session_id, "ctl-9");
  EXPECT_EQ(audit[0].detail, "client=Laptop platform=windows fp=" + entry->pubkey_fingerprint +
                                 " scopes=desktop_view,desktop_control,terminal_exec,file_transfer");

  const std::uint64_t kick = host().session_kick_epoch();
  const std::uint64_t tickets = remote::server::host_reconnect_epoch();
  EXPECT_EQ(host().revoke_trusted_controller("no-such-controller"), false);
  EXPECT_EQ(host().session_kick_epoch(), kick);
  EXPECT_EQ(host().revoke_trusted_controller("  CTL-9 "), true);
  EXPECT_GT(host().session_kick_epoch(), kick) << "its live sessions end";
  EXPECT_GT(remote::server::host_reconnect_epoch(), tickets);
  EXPECT_FALSE(host().verify_trusted_controller(key));
  auto r = host().check_controller_scope(std::string_view(key), "desktop_view");
  ASSERT_FALSE(r) << "a revoked key keeps no scope";
  EXPECT_TRUE(r.error().starts_with("SCOPE_DENIED: "));
  EXPECT_EQ(host().list_security_audit_logs(1)[0].detail, "target=CTL-9");
  EXPECT_EQ(host().clear_trusted_controllers(), std::size_t{0});
}

// A revocation holds at once, also when the disk does not take the list; the answer and the
// status say that the file still names the controller, until a retry saves it.
TEST_F(AgentHostTest, ARevocationTheDiskRefusesHoldsAndIsSavedLater) {
  const std::string key = fresh_key(), other = fresh_key();
  start_hosting();
  ASSERT_TRUE(host().enroll_trusted_controller("ctl-1", key, "Laptop", "windows"));
  ASSERT_TRUE(host().enroll_trusted_controller("ctl-2", other, "Desk", "linux"));
  const auto file = data_dir() / "trusted_controllers.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  const std::string cause = "Is a directory (" + data_dir().string() + ")";
  const std::string refused = "SAVE_FAILED: " + file.string() + " was not saved: " + cause;
  const std::uint64_t kick = host().session_kick_epoch();
  const auto revoked = host().revoke_trusted_controller("ctl-1");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), refused + std::string(app::kRevocationKeptTail));
  EXPECT_FALSE(host().verify_trusted_controller(key));
  EXPECT_GT(host().session_kick_epoch(), kick) << "its live sessions end";
  EXPECT_FALSE(host().check_controller_scope(std::string_view(key), "desktop_view"));
  using Unsaved = std::vector<app::UnsavedRevocationView>;
  EXPECT_EQ(host().status_view().unsaved_revocations, (Unsaved{{"ctl-1", "Laptop", file.string(), cause}}));

  const auto cleared = host().clear_trusted_controllers();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), refused + std::string(app::kRevocationKeptTail));
  EXPECT_FALSE(host().verify_trusted_controller(other));
  // The file was never written: it still names neither controller, and nothing is said.
  EXPECT_EQ(host().status_view().unsaved_revocations,
            (Unsaved{{"ctl-1", "Laptop", file.string(), cause}, {"ctl-2", "Desk", file.string(), cause}}));

  // A retry that fails again changes nothing; one the disk takes saves both, once.
  host().save_unsaved_revocations();
  EXPECT_EQ(host().status_view().unsaved_revocations.size(), 2u);
  std::filesystem::remove_all(file);
  shell_->clear();
  host().save_unsaved_revocations();
  EXPECT_EQ(host().status_view().unsaved_revocations, Unsaved{});
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_FALSE(shell_->events().empty()) << "the page hears that the status changed";
  const std::string saved = slurp(file);
  host().save_unsaved_revocations();
  EXPECT_EQ(slurp(file), saved) << "nothing waits: no write";

  // The next start trusts neither.
  TearDown();
  EXPECT_FALSE(host().verify_trusted_controller(key));
  EXPECT_FALSE(host().verify_trusted_controller(other));
  EXPECT_TRUE(host().list_trusted_controllers().empty());
}

TEST_F(AgentHostTest, RequiringVerificationSwitchesTrustOff) {
  const std::string key = fresh_key();
  host().set_security_options(std::nullopt, std::nullopt, true);
  EXPECT_FALSE(host().enroll_trusted_controller("ctl", key, "X", "ios"));
  EXPECT_TRUE(host().list_trusted_controllers().empty());
  for (const auto& rec : host().list_security_audit_logs(20)) EXPECT_NE(rec.event, "trusted_controller_enrolled");
}

TEST_F(AgentHostTest, McpPermissionTable) {
  struct Case {
    const char* name;
    bool hosting, mcp, mcp_allowed, file_read;
    const char* capability;
    const char* error;  // none: allowed
  };
  const Case cases[] = {
      {"paused", false, false, true, true, "file_read",
       "AGENT_SHIELD_PAUSED: remote hosting is currently paused on the controlled host"},
      {"not MCP", true, false, false, false, "anything", nullptr},
      {"MCP off", true, true, false, true, "file_read",
       "MCP_SCOPE_DENIED: AI MCP control is disabled in Security Center on the controlled host"},
      {"granted", true, true, true, true, "file_read", nullptr},
      {"switch off", true, true, true, false, "file_read",
       "MCP_SCOPE_DENIED: scope 'file_read' is not granted on the controlled host"},
      {"unknown capability", true, true, true, true, "clipboard",
       "MCP_SCOPE_DENIED: scope 'clipboard' is not granted on the controlled host"},
      {"terminal alias", true, true, true, true, "terminal", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    host().set_terminal_and_mcp_options({.mcp_allowed = c.mcp_allowed, .mcp_allow_file_read = c.file_read});
    if (c.hosting) start_hosting();
    auto r = host().check_mcp_permission(c.mcp, c.capability);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r ? std::string("allowed") : r.error(), c.error);
    }
  }
  const auto caps = host().current_mcp_capabilities();
  EXPECT_FALSE(caps.allow_screen_capture);
  EXPECT_EQ(caps.missing_permissions_hint, "OS screen capture or input permission not granted");
  EXPECT_FALSE(host().allows_remote_terminal());
  EXPECT_EQ(host().open_local_terminal_co_view("primary", "t1").error(),
            "PLATFORM_CAP_UNSUPPORTED: local terminal co-viewing requires a desktop host");
}

TEST_F(AgentHostTest, SessionLifecycleAsTheShellSeesIt) {
  start_hosting();
  host().on_controller_connected("s1", "", "android", "10.0.0.5:4000", false);
  advance(10);
  host().on_controller_connected("s1", " Tab ", "ios", "10.0.0.6:4000", true);
  host().on_controller_connected("s2", "Desk", "windows", "cloud-relay", true);
  auto list = host().active_controllers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "s1");
  EXPECT_EQ(list[0].client_name, "Tab");
  EXPECT_EQ(list[0].peer_addr, "10.0.0.6:4000");
  EXPECT_EQ(list[0].last_activity_kind, "stream_view");
  EXPECT_EQ(list[0].connected_at_ms, g_host_clock.load());
  const auto audit = host().list_security_audit_logs(1);
  EXPECT_EQ(audit[0].detail, "client=Desk platform=windows peer=cloud-relay relay=true");

  // Activity: a change notifies at once, repeats at most every 5,000 ms.
  struct Step {
    std::uint64_t after_ms;
    const char* session;
    const char* kind;
    std::optional<std::string> detail;
    bool notifies;
  };
  const Step steps[] = {
      {0, "s1", "stream_view", std::nullopt, false},
      {1000, "s1", "stream_view", "   ", false},
      {1000, "s1", "clipboard_sync", std::nullopt, true},
      {1000, "s1", "clipboard_sync", std::nullopt, false},
      {4000, "s1", "clipboard_sync", std::nullopt, true},
      {1000, "s1", "file_download", " a.txt ", true},
      {1000, "zz", "mouse_move", std::nullopt, false},
      {5000, "zz", "mouse_move", std::nullopt, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.kind) + " +" + std::to_string(s.after_ms));
    advance(s.after_ms);
    shell_->clear();
    std::optional<std::string_view> d;
    if (s.detail) d = *s.detail;
    host().on_controller_activity(s.session, s.kind, d);
    EXPECT_EQ(shell_->count("agent-host-guard-updated"), s.notifies ? 1u : 0u);
  }
  EXPECT_EQ(host().active_controllers()[0].last_activity_detail, "a.txt");

  ASSERT_TRUE(host().set_blackout_keepawake("primary", true));
  host().on_controller_disconnected("s1");
  EXPECT_TRUE(host().blackout_enabled()) << "another controller stays";
  host().on_controller_disconnected("s2");
  EXPECT_FALSE(host().blackout_enabled()) << "the last one out clears it";
  EXPECT_EQ(host().active_controller_count(), 0u);
}

TEST_F(AgentHostTest, DisconnectKeepsHostingEmergencyStopPausesIt) {
  start_hosting();
  host().on_controller_connected("s1", "A", "android", "10.0.0.5:1", false);
  const std::uint64_t kick = host().session_kick_epoch();
  host().disconnect_active_controllers("host_user_disconnect_session");
  EXPECT_EQ(host().session_kick_epoch(), kick + 1);
  EXPECT_EQ(host().active_controller_count(), 0u);
  EXPECT_FALSE(host().check_connection_allowed()) << "hosting stays on";
  EXPECT_NE(host().trp_port(), 0);
  auto v = host().status_view();
  EXPECT_EQ(v.last_disconnect_reason, "host_user_disconnect_session");
  EXPECT_EQ(v.emergency_revoked_count, 1u);
  // A plain disconnect is said in the host user's words; a stop names its reason.
  EXPECT_EQ(host().session_kick_message().message, "被控端用户已主动断开本次远程连接");

  host().emergency_stop("signed_out");
  EXPECT_EQ(host().session_kick_epoch(), kick + 2);
  auto refusal = host().check_connection_allowed();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "agent_shield_paused");
  EXPECT_EQ(host().trp_port(), 0);
  v = host().status_view();
  EXPECT_TRUE(v.shield_paused);
  EXPECT_FALSE(v.listening);
  EXPECT_EQ(v.emergency_revoked_count, 2u);
  EXPECT_EQ(host().session_kick_message().code, "kicked_by_host_user");
  EXPECT_EQ(host().session_kick_message().message, "signed_out");

  host().disconnect_active_controllers("host_user_disconnect_session");
  EXPECT_EQ(host().session_kick_message().message, "被控端用户已主动断开本次远程连接");
}

TEST_F(AgentHostTest, RemoteSignOutOnlyFromPhones) {
  start_hosting();
  host().set_bound_user_id("user-1");
  EXPECT_EQ(host().sign_out_host_account("windows").error(), "仅手机端可远程退出其他设备账号，电脑端不可退出任何账号");
  EXPECT_TRUE(host().bound_account_user_id());
  ASSERT_TRUE(host().sign_out_host_account("  iOS "));
  EXPECT_FALSE(host().bound_account_user_id());
  EXPECT_TRUE(host().is_shield_paused());
  bool seen = false;
  for (const auto& e : shell_->events()) {
    if (e.name == "account-remotely-signed-out") seen = e.payload == R"({"by":"ios"})";
  }
  EXPECT_TRUE(seen);
}

TEST_F(AgentHostTest, FreshHostStatus) {
  const auto v = host().status_view();
  EXPECT_TRUE(v.supported);
  EXPECT_EQ(v.host_id, "device-1");
  EXPECT_EQ(v.host_name, "Test Phone (iOS)");
  EXPECT_FALSE(v.listening);
  EXPECT_TRUE(v.shield_paused);
  EXPECT_TRUE(v.requires_pin);
  ASSERT_TRUE(v.dynamic_token);
  EXPECT_EQ(v.dynamic_token->size(), 9u);
  EXPECT_EQ((*v.dynamic_token)[4], '-');
  EXPECT_EQ(v.dynamic_token_expires_at_ms, g_host_clock.load() + 300'000);
  ASSERT_TRUE(v.host_identity_pubkey_hex);
  EXPECT_EQ(v.host_identity_pubkey_hex->size(), 64u);
  EXPECT_EQ(v.trusted_controller_count, 0u);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "staging"));
}

TEST_F(AgentHostTest, RememberedHostingFollowsTheRunningListener) {
  host().set_host_preferences(true, std::nullopt, std::nullopt);
  EXPECT_FALSE(host().status_view().hosting_remembered) << "paused: left as it was";
  start_hosting();
  host().set_host_preferences(true, std::nullopt, std::nullopt);
  EXPECT_TRUE(host().should_auto_restore_hosting());
  host().set_host_preferences(false, std::nullopt, std::nullopt);
  EXPECT_FALSE(host().status_view().hosting_remembered);
  EXPECT_FALSE(host().should_auto_restore_hosting());
}

}  // namespace
}  // namespace tavo::test
