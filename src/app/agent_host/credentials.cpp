// The host's credentials: the static PIN (sealed at rest, held in memory) and the dynamic
// token, checked in plain form or bound to the session's transcript. Secrets are compared
// in constant time and never logged.
#include "app/agent_host/host_security.hpp"
#include "base/unicode_nfc.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/server/brute_force_guard.hpp"
#include "remote/server/reconnect_ticket.hpp"

namespace tavo::app {

bool HostSecurity::requires_pin() {
  return has_static_pin() || settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled);
}

std::optional<std::string> HostSecurity::current_dynamic_token() {
  if (!settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled)) return std::nullopt;
  std::lock_guard lock(token_mu_);
  token_.keep_fresh(now_());
  return token_.current;
}

Result<void> HostSecurity::set_security_pin(std::optional<std::string_view> pin) {
  std::optional<std::string> kept;
  if (pin) {
    const std::string_view t = trim_white_space(*pin);
    // Kept as it was set: a controller that proves the PIN as typed (as older ones do)
    // proves these bytes; every other comparison takes its NFC form.
    if (!t.empty()) kept = std::string(t);
  }
  TRY_VOID(settings_.change([&](HostSettingsStore::Value& s) { s.stored.security_pin = std::move(kept); }));
  reset_auth_gates();
  audit("security_pin_updated", "local_ui", std::nullopt);
  shell_.notify_guard_changed();
  return {};
}

Result<void> HostSecurity::rotate_dynamic_token_now() {
  {
    std::lock_guard lock(token_mu_);
    token_.rotate_now(now_());
  }
  // The old code ends whatever the disk says; only turning the token on waits for it.
  reset_auth_gates();
  auto enabled = settings_.change([](HostSettingsStore::Value& s) { s.stored.dynamic_token_enabled = true; });
  shell_.notify_guard_changed();
  return enabled;
}

bool HostSecurity::verify_pin_or_token(std::string_view secret) {
  const std::string_view trimmed = trim_white_space(secret);
  if (trimmed.empty()) return false;
  if (settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled)) {
    std::lock_guard lock(token_mu_);
    const std::uint64_t t = now_();
    token_.keep_fresh(t);
    if (token_.accepts(normalize_token_input(trimmed), t)) return true;
  }
  // Typed and kept in whichever Unicode form, a PIN is one PIN: both compare in NFC.
  const remote::e2ee::WipedText typed(to_nfc(trimmed));
  return settings_.check_pin([&](std::string_view pin) {
    const remote::e2ee::WipedText kept(to_nfc(trim_white_space(pin)));
    return secret_equals(typed.text, kept.text);
  });
}

bool HostSecurity::verify_pin_channel_bound(const remote::e2ee::TranscriptId& transcript_id,
                                                     std::string_view proof) {
  const std::string_view trimmed = trim_white_space(proof);
  if (trimmed.empty()) return false;
  if (settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled)) {
    std::lock_guard lock(token_mu_);
    const std::uint64_t t = now_();
    token_.keep_fresh(t);
    if (remote::e2ee::verify_dynamic_token_channel_binding(transcript_id, trimmed, token_.current)) return true;
    if (t <= token_.previous_valid_until_ms && token_.previous &&
        remote::e2ee::verify_dynamic_token_channel_binding(transcript_id, trimmed, *token_.previous)) {
      return true;
    }
  }
  return settings_.check_pin(
      [&](std::string_view pin) { return remote::e2ee::verify_exact_pin_channel_binding(transcript_id, trimmed, pin); });
}

std::pair<std::string, std::uint64_t> HostSecurity::shown_dynamic_token() {
  std::lock_guard lock(token_mu_);
  token_.keep_fresh(now_());
  return {token_display_form(token_.current), token_.expires_at_ms};
}

void HostSecurity::keep_token_fresh() {
  std::lock_guard lock(token_mu_);
  token_.keep_fresh(now_());
}

void HostSecurity::reset_auth_gates() {
  auth_guard_->reset_all();
  srv::advance_host_reconnect_epoch();
}

}  // namespace tavo::app
