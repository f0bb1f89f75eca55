#include "app/startup/state_housekeeping.hpp"

#include <cstring>
#include <string>

#include "app/state/account_session.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/crypto.hpp"

namespace tavo::app::startup {

namespace {

/// A digest of what a sign-in gives a session: the e-mail, cloud, access token and lease.
/// A temporary session has no refresh token, so these change only with a new sign-in or
/// a refresh the page asked for.
std::uint64_t session_identity(const AccountSessionView& view) {
  std::string material;
  const auto add = [&material](std::string_view part) {
    material += std::to_string(part.size());
    material += ':';
    material += part;
  };
  add(view.email.value_or(""));
  add(view.cloud_url.value_or(""));
  add(view.access_token.value_or(""));
  if (view.lease) {
    add(view.lease->lease_id);
    add(std::to_string(view.lease->issued_at_ms));
    add(view.lease->signature_hex);
  }
  const auto digest = tavo::sha256(material);
  std::uint64_t identity = 0;
  std::memcpy(&identity, digest.data(), sizeof identity);
  return identity;
}

}  // namespace

std::filesystem::path RemoteAppStateHousekeeping::data_dir() const { return state_->data_dir; }

PendingHandOver& RemoteAppStateHousekeeping::pending_hand_over() { return state_->pending_hand_over; }

void RemoteAppStateHousekeeping::evict_kicked_remote_hosts(AppEvents& events) {
  app::evict_kicked_remote_hosts(*state_, events);
}

void RemoteAppStateHousekeeping::announce_hosting_change() { (void)state_->account.announce_hosting_change(); }

void RemoteAppStateHousekeeping::save_unsaved_revocations() {
  if (state_->agent_host) state_->agent_host->save_unsaved_revocations();
}

std::optional<std::string> RemoteAppStateHousekeeping::sync_account_from_cloud_handle() {
  auto view = state_->account.take_profile_announcement();
  if (!view) return std::nullopt;
  return write_account_json(*view);
}

bool RemoteAppStateHousekeeping::is_auth_expired() {
  return state_->account.mesh_auth_expired();
}

void RemoteAppStateHousekeeping::force_sign_out_state(std::string_view reason) {
  (void)app::force_sign_out_state(*state_, reason);
}

std::optional<TemporarySession> RemoteAppStateHousekeeping::temporary_session() {
  const AccountSessionView view = state_->account.view();
  if (!view.signed_in || view.trust_mode != "temporary") return std::nullopt;
  return TemporarySession{view.temp_idle_timeout_mins, session_identity(view)};
}

bool RemoteAppStateHousekeeping::remote_host_connected() {
  return state_->clients->size() != 0;
}

std::uint64_t RemoteAppStateHousekeeping::host_input_events() {
  return state_->agent_host ? state_->agent_host->input_events_received() : 0;
}

}  // namespace tavo::app::startup
