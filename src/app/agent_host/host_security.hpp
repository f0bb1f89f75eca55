#pragma once
// HostSecurity: who may connect and with which rights. The credentials (the static PIN of
// the settings, the dynamic token), the trusted controllers and the keys revoked in this
// run, the requests waiting for manual approval, the security audit log, the brute-force
// guard and the kicks that end sessions. A part of LocalAgentHostBackend, which hands it to
// the host server as the security service; it reads the settings, the account binding and
// the shell through the references it is given, and asks the host to stop through a
// callback.
//
// Every operation is safe to call from any thread: each field has its own lock or is
// atomic, and no operation holds two of the locks at once (nor one of another part's).

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent_host/dynamic_token.hpp"
#include "app/agent_host/host_profile.hpp"
#include "app/agent_host/host_settings_store.hpp"
#include "app/agent_host/host_shell_slot.hpp"
#include "app/agent_host/host_status.hpp"
#include "remote/server/backend.hpp"
#include "remote/vault/trusted_controllers.hpp"

namespace tavo::app {

namespace srv = remote::server;
using proto::records::TrustedControllerEntry;

inline constexpr std::uint64_t kApprovalLifetimeMs = 30'000;
/// What follows the save's error when a revocation holds but its file did not take it.
inline constexpr std::string_view kRevocationKeptTail = "; the revocation holds and is saved as soon as the disk takes it";
inline constexpr std::size_t kMaxPendingApprovals = 6;

class HostSecurity final : public srv::SecurityService {
 public:
  struct Links {
    HostSettingsStore& settings;
    HostShellSlot& shell;
    HostProfile& profile;
    std::filesystem::path security_dir;
    /// Milliseconds since the epoch.
    std::function<std::uint64_t()> now;
    /// Whether hosting is paused.
    std::function<bool()> paused;
    /// Ends every session and pauses hosting, the words of `reason` told to the controllers.
    std::function<void(std::string_view reason)> emergency_stop;
  };
  /// Loads the trusted controllers of `security_dir` (kept in memory only when they cannot
  /// be stored) and makes a fresh dynamic token.
  HostSecurity(Links links, bool desktop);

  // ---- credentials ----
  bool has_static_pin() { return settings_.has_pin(); }
  bool requires_pin();
  /// Sets (a non-blank `pin`) or clears the PIN once it is stored; the error of the save
  /// leaves the PIN as it was.
  Result<void> set_security_pin(std::optional<std::string_view> pin);
  /// A new code at once (the old one stops working); the token turned on, which is stored.
  /// Error: that save's, the token then as it was (the new code kept, never stored).
  Result<void> rotate_dynamic_token_now();
  /// The current code (kept fresh), or none while the token is disabled.
  std::optional<std::string> current_dynamic_token();
  /// The code as shown ("ABCD-EFGH") and when it expires, kept fresh.
  std::pair<std::string, std::uint64_t> shown_dynamic_token();
  /// Replaces an expired code (the token turned on).
  void keep_token_fresh();
  bool verify_pin_or_token(std::string_view secret);
  /// Clears the brute-force lockout and voids every reconnect ticket.
  void reset_auth_gates();

  // ---- manual approval ----
  bool resolve_manual_approval(std::string_view request_id, bool approved);
  void expire_manual_approval(std::string_view request_id);
  std::optional<PendingControlApprovalView> current_pending_approval_view();
  /// Drops every pending request (their controllers hear the channel close).
  void clear_manual_approvals();
  bool has_any_active_verification();

  // ---- trusted controllers, audit and kicks ----
  std::vector<TrustedControllerEntry> list_trusted_controllers();
  std::size_t trusted_controller_count();
  /// Whether a controller was revoked. A revocation is in force at once even when the list
  /// cannot be stored; the error is then the save's followed by kRevocationKeptTail (the
  /// file keeps the controller until save_unsaved_revocations or a later change writes it).
  Result<bool> revoke_trusted_controller(std::string_view id_or_key);
  /// The number of controllers removed; in force at once, the error as for revoking.
  Result<std::size_t> clear_trusted_controllers();
  /// The revoked controllers the file still names (a restart would trust them again).
  remote::vault::TrustedControllerVault::UnsavedRemovals unsaved_revocations();
  /// Writes the list again while a revocation is unsaved: true when it was saved now, false
  /// when nothing waited; the error of a write that failed again.
  Result<bool> save_unsaved_revocations();
  std::vector<proto::records::SecurityAuditRecord> list_security_audit_logs(std::size_t limit);
  void audit(std::string_view event, std::string_view subject, std::optional<std::string_view> detail);
  /// Ends every session: the controllers are told `words` (a plain kick's words when none)
  /// and their reconnect tickets are void.
  void kick_all(std::optional<std::string> words);

  // ---- srv::SecurityService ----
  bool requires_verification_for(std::optional<std::string_view> account_user_id, bool untrusted_origin,
                                 bool lan_peer) override;
  std::optional<TrustedControllerEntry> verify_trusted_controller(std::string_view pubkey_hex) override;
  std::optional<TrustedControllerEntry> enroll_trusted_controller(std::string_view controller_id,
                                                                  std::string_view pubkey_hex, std::string_view name,
                                                                  std::string_view platform) override;
  Result<void> check_controller_scope(std::optional<std::string_view> pubkey_hex, std::string_view scope) override;
  void on_security_event(std::string_view event, std::string_view session_id, std::string_view detail) override {
    audit(event, session_id, detail);
  }
  bool has_credential_auth() override { return requires_pin(); }
  bool verify_pin_channel_bound(const remote::e2ee::TranscriptId& transcript_id, std::string_view proof) override;
  bool allows_manual_approval() override;
  std::optional<srv::ManualApprovalTicket> enqueue_manual_approval(const srv::ManualApprovalAsk& ask) override;
  void cancel_manual_approval(std::string_view approval_id) override { expire_manual_approval(approval_id); }
  void set_cursor_capture(std::string_view target_id, bool enabled) override;
  Result<void> sign_out_host_account(std::string_view requester_platform) override;
  std::optional<srv::CodeMessage> check_connection_allowed() override;
  std::uint64_t session_kick_epoch() override { return session_kick_epoch_.load(); }
  srv::CodeMessage session_kick_message() override;
  std::shared_ptr<srv::AuthBruteForceGuard> auth_guard() override { return auth_guard_; }

 private:
  struct PendingSlot {
    PendingControlApprovalView view;
    srv::OneShot<srv::ApprovalDecision>::Sender responder;
  };
  void purge_approvals_locked(std::uint64_t now_ms);
  /// Ends the sessions of the controllers just revoked: every session is kicked (the others
  /// reconnect with their tickets) and no key in `keys` keeps a scope.
  void forget_keys(const std::vector<std::string>& keys);
  /// The answer to a revocation the file did not take, said in the log once.
  std::unexpected<std::string> unsaved_removal(const std::string& error);

  HostSettingsStore& settings_;
  HostShellSlot& shell_;
  HostProfile& profile_;
  const std::filesystem::path security_dir_;
  const std::function<std::uint64_t()> now_;
  const std::function<bool()> paused_;
  const std::function<void(std::string_view)> emergency_stop_;
  const bool desktop_;
  const std::shared_ptr<srv::AuthBruteForceGuard> auth_guard_;
  // Thread-safe itself; null when no vault could be made.
  std::unique_ptr<remote::vault::TrustedControllerVault> trusted_;

  std::mutex token_mu_;
  DynamicTokenState token_;
  std::mutex revoked_mu_;
  std::set<std::string> revoked_keys_;  // keys revoked in this run: refused by every scope
  std::mutex approvals_mu_;
  std::deque<PendingSlot> approvals_;
  std::shared_mutex kick_mu_;
  // What the controllers of the latest kick are told: the reason of an emergency stop (a
  // sign-out names itself), none for a plain disconnect.
  std::optional<std::string> kick_words_;
  std::atomic<std::uint64_t> session_kick_epoch_{0};
};

}  // namespace tavo::app
