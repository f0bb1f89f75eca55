// The host's credentials: the static PIN (sealed at rest, held in memory) and the dynamic
// token, checked in plain form or bound to the session's transcript. Secrets are compared
// in constant time and never logged.
#include "app/agent_host/local_agent_host.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/binding.hpp"

namespace tavo::app {

bool LocalAgentHostBackend::has_static_pin() { return settings_.has_pin(); }

bool LocalAgentHostBackend::requires_pin() {
  return has_static_pin() || settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled);
}

std::optional<std::string> LocalAgentHostBackend::current_dynamic_token() {
  if (!settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled)) return std::nullopt;
  std::lock_guard lock(token_mu_);
  token_.keep_fresh(now());
  return token_.current;
}

void LocalAgentHostBackend::set_security_pin(std::optional<std::string_view> pin) {
  std::optional<std::string> kept;
  if (pin) {
    const std::string_view t = trim_white_space(*pin);
    if (!t.empty()) kept = std::string(t);
  }
  settings_.change([&](HostSettingsStore::Value& s) { s.stored.security_pin = std::move(kept); });
  reset_auth_gates();
  audit("security_pin_updated", "local_ui", std::nullopt);
  notify_guard_ui_changed();
}

void LocalAgentHostBackend::rotate_dynamic_token_now() {
  {
    std::lock_guard lock(token_mu_);
    token_.rotate_now(now());
  }
  settings_.change([](HostSettingsStore::Value& s) { s.stored.dynamic_token_enabled = true; });
  reset_auth_gates();
  notify_guard_ui_changed();
}

bool LocalAgentHostBackend::verify_pin_or_token(std::string_view secret) {
  const std::string_view trimmed = trim_white_space(secret);
  if (trimmed.empty()) return false;
  if (settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled)) {
    std::lock_guard lock(token_mu_);
    const std::uint64_t t = now();
    token_.keep_fresh(t);
    if (token_.accepts(normalize_token_input(trimmed), t)) return true;
  }
  return settings_.check_pin([&](std::string_view pin) { return secret_equals(trimmed, trim_white_space(pin)); });
}

bool LocalAgentHostBackend::verify_pin_channel_bound(const remote::e2ee::TranscriptId& transcript_id,
                                                     std::string_view proof) {
  const std::string_view trimmed = trim_white_space(proof);
  if (trimmed.empty()) return false;
  if (settings_.get(&PersistedHostSecuritySettings::dynamic_token_enabled)) {
    std::lock_guard lock(token_mu_);
    const std::uint64_t t = now();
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

bool LocalAgentHostBackend::verify_terminal_lock_credential(std::string_view, std::string_view credential) {
  if (trim_white_space(credential).empty()) return false;
  return verify_pin_or_token(trim_white_space(credential));
}

}  // namespace tavo::app
