// Who a controller is: same-account admission, trusted (paired) controllers with their
// scopes, the user's management of the trusted list (a revocation ends the revoked
// controllers' sessions), and the security audit log.
#include <fmt/format.h>

#include "app/agent_host/host_security.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "remote/server/reconnect_ticket.hpp"
#include "remote/vault/security_audit.hpp"

namespace tavo::app {
// Decides whether a controller must still prove itself: true asks for verification, false admits
// it on its account alone. Only one path gives false: the setting is off and the trimmed id is not
// empty and equals the account this host is bound to. The two unnamed flags play no part in the
// answer.
bool HostSecurity::requires_verification_for(std::optional<std::string_view> account_user_id, bool, bool) {
  // The user asked that controllers of the same account prove themselves too.
  if (settings_.get(&PersistedHostSecuritySettings::require_verify_for_same_account)) return true;
  if (!account_user_id) return true;
  const std::string_view id = trim_white_space(*account_user_id);
  const auto bound = profile_.bound_account_user_id();
  // A host with no bound account, or one bound under an id starting with "private:", matches
  // nobody, so verification stays on even when the caller sends that very id. The comparison below
  // is exact, letter case included: bound "u1" accepts " u1 " after trimming, but not "U1".
  if (id.empty() || !bound || bound->starts_with("private:")) return true;
  return *bound != id;
}

std::optional<TrustedControllerEntry> HostSecurity::verify_trusted_controller(std::string_view pubkey_hex) {
  // The setting is read on each call, so turning it on stops trusted controllers from being
  // recognised at once, without touching their vault entries.
  if (settings_.get(&PersistedHostSecuritySettings::require_verify_for_same_account) || !trusted_) return std::nullopt;
  return trusted_->verify_and_touch(pubkey_hex, now_());
}

std::optional<TrustedControllerEntry> HostSecurity::enroll_trusted_controller(std::string_view controller_id,
                                                                                       std::string_view pubkey_hex,
                                                                                       std::string_view name,
                                                                                       std::string_view platform) {
  if (settings_.get(&PersistedHostSecuritySettings::require_verify_for_same_account) || !trusted_) return std::nullopt;
  auto entry = trusted_->enroll(controller_id, pubkey_hex, name, platform, {}, now_());
  if (!entry) return std::nullopt;
  {
    // Pairing again lifts an earlier revocation; without this erase, check_controller_scope would
    // go on denying the key. It runs only after the enrolment succeeded, so a refused one leaves
    // the block in place.
    std::lock_guard lock(revoked_mu_);
    revoked_keys_.erase(ascii_lower(trim_white_space(pubkey_hex)));
  }
  std::string scopes;
  for (const auto& s : entry->allowed_scopes) scopes += (scopes.empty() ? "" : ",") + s;
  audit("trusted_controller_enrolled", entry->controller_id,
        fmt::format("client={} platform={} fp={} scopes={}", entry->display_name, entry->platform,
                    entry->pubkey_fingerprint, scopes));
  return entry;
}

Result<void> HostSecurity::check_controller_scope(std::optional<std::string_view> pubkey_hex,
                                                           std::string_view scope) {
  // Terminal access is a host-wide switch tested before the key, so it also binds callers without
  // a public key, whom the next step lets through for other scopes.
  if (scope == "terminal_exec" &&
      (paused_() || !desktop_ || !settings_.get(&PersistedHostSecuritySettings::allow_remote_terminal))) {
    return fail("TERMINAL_DISABLED: 被控端已关闭远程终端访问权限");
  }
  if (!pubkey_hex) return {};
  const auto denied = fail("SCOPE_DENIED: 当前主控设备未获授 [" + std::string(scope) + "] 能力范围，请在被控端安全中心重新授权");
  {
    // A controller the user revoked keeps no scope for the rest of its sessions.
    std::lock_guard lock(revoked_mu_);
    // The set must be asked before the vault: further down, a key with no entry is let through, so
    // removing the entry alone would not deny its scopes.
    if (revoked_keys_.contains(ascii_lower(trim_white_space(*pubkey_hex)))) return denied;
  }
  if (!trusted_) return {};
  auto entry = trusted_->verify_and_touch(*pubkey_hex, now_());
  if (!entry || entry->has_scope(scope)) return {};
  return denied;
}

std::vector<TrustedControllerEntry> HostSecurity::list_trusted_controllers() {
  if (!trusted_) return {};
  return trusted_->list_active(now_());
}

Result<bool> HostSecurity::revoke_trusted_controller(std::string_view id_or_key) {
  if (!trusted_) return false;
  const std::uint64_t t = now_();
  // The keys behind the id, so that their live sessions lose every scope.
  std::vector<std::string> keys;
  const std::string wanted = ascii_lower(trim_white_space(id_or_key));
  // Ids are turned into keys before the revoke, while the entries are still listed as active,
  // because sessions are barred by key and not by id.
  for (const auto& e : trusted_->list_active(t)) {
    if (ascii_lower(e.pubkey_hex) == wanted || ascii_lower(e.controller_id) == wanted) {
      keys.push_back(ascii_lower(e.pubkey_hex));
    }
  }
  auto revoked = trusted_->revoke(id_or_key, t);
  // False means nothing matched, so there is no audit record, kick or notice. True and an error
  // both go on, since a removal that could not be saved still holds; the error is returned once
  // the sessions are cut off.
  if (revoked && !*revoked) return false;
  forget_keys(keys);
  audit("trusted_controller_revoked", "local_ui", "target=" + std::string(trim_white_space(id_or_key)));
  shell_.notify_guard_changed();
  if (!revoked) return unsaved_removal(revoked.error());
  return true;
}

Result<std::size_t> HostSecurity::clear_trusted_controllers() {
  if (!trusted_) return 0;
  const std::uint64_t t = now_();
  std::vector<std::string> keys;
  for (const auto& e : trusted_->list_active(t)) keys.push_back(ascii_lower(e.pubkey_hex));
  auto removed = trusted_->clear_all(t);
  if (removed && *removed == 0) return 0;
  forget_keys(keys);
  // After a failed save the vault gives no count, so the number of keys listed beforehand is
  // recorded.
  audit("trusted_controllers_cleared", "local_ui", "count=" + std::to_string(removed ? *removed : keys.size()));
  shell_.notify_guard_changed();
  if (!removed) return unsaved_removal(removed.error());
  return *removed;
}

std::unexpected<std::string> HostSecurity::unsaved_removal(const std::string& error) {
  TAVO_LOG(log::Level::warn, "tavo::agent_host",
           "revocation not saved: it holds, and its save is tried again until the disk takes it",
           {log::field("error", error)});
  return fail(error + std::string(kRevocationKeptTail));
}

remote::vault::TrustedControllerVault::UnsavedRemovals HostSecurity::unsaved_revocations() {
  if (!trusted_) return {};
  return trusted_->unsaved_removals(now_());
}

Result<bool> HostSecurity::save_unsaved_revocations() {
  if (!trusted_) return false;
  auto saved = trusted_->save_unsaved_removals(now_());
  if (saved && *saved) TAVO_LOG(log::Level::info, "tavo::agent_host", "revocation saved", {});
  return saved;
}

// Expects keys already lower-cased, the form the scope check looks up. They enter the set before
// the kick, so a session that comes back finds its key barred. Even an empty list advances both
// epochs.
void HostSecurity::forget_keys(const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(revoked_mu_);
    revoked_keys_.insert(keys.begin(), keys.end());
  }
  srv::advance_host_reconnect_epoch();
  // Their live sessions end; the other controllers reconnect with their tickets.
  session_kick_epoch_.fetch_add(1);
}

void HostSecurity::audit(std::string_view event, std::string_view subject, std::optional<std::string_view> detail) {
  remote::vault::append_security_audit_record(security_dir_, event, subject, detail);
}

std::vector<proto::records::SecurityAuditRecord> HostSecurity::list_security_audit_logs(std::size_t limit) {
  return remote::vault::read_recent_security_audit_records(security_dir_, limit);
}

}  // namespace tavo::app
