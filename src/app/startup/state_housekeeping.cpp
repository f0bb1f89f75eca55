#include "app/startup/state_housekeeping.hpp"

#include "app/state/account_upkeep.hpp"

namespace tavo::app::startup {

void RemoteAppStateHousekeeping::evict_kicked_remote_hosts(AppEvents& events) {
  app::evict_kicked_remote_hosts(*state_, events);
}

std::optional<std::string> RemoteAppStateHousekeeping::sync_account_from_cloud_handle() {
  auto view = app::sync_account_from_cloud_handle(*state_);
  if (!view) return std::nullopt;
  return write_account_json(*view);
}

bool RemoteAppStateHousekeeping::is_auth_expired() {
  std::lock_guard guard(state_->cloud_mesh.lock);
  return state_->cloud_mesh.value && state_->cloud_mesh.value->is_auth_expired();
}

void RemoteAppStateHousekeeping::force_sign_out_state(std::string_view reason) {
  (void)app::force_sign_out_state(*state_, reason);
}

}  // namespace tavo::app::startup
