#include "app/state/account_session.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "app/device_name.hpp"
#include "app/state/account_upkeep.hpp"
#include "app/state/remote_app_state.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/lease_check.hpp"

namespace tavo::app {
namespace {

/// What the mesh learns of this device's hosting. Empty (port 0) while hosting is paused
/// or nothing listens.
struct HostingFacts {
  std::uint16_t port = 0;
  std::vector<std::string> lan_addrs;
  std::vector<proto::records::RemoteTargetSummary> targets;
  std::shared_ptr<LocalAgentHostBackend> host;  // while hosting
};

MeshDeviceRegistration registration_of(RemoteAppState& state, std::string display_name, HostingFacts facts) {
  MeshDeviceRegistration r;
  r.device_id = state.device_id;
  r.display_name = std::move(display_name);
  r.os_platform = "ios";
  r.node_kind = "android_device";
  r.apk_flavor = "full";
  r.public_key_hex = state.host_public_key_hex;
  r.trp_port = facts.port;
  r.lan_addrs = std::move(facts.lan_addrs);
  r.requires_pin = state.agent_host->requires_pin();
  r.targets = std::move(facts.targets);
  return r;
}

AccountSessionView stored_account(RemoteAppState& state) {
  std::shared_lock guard(state.account.lock);
  return state.account.value;
}

}  // namespace

AccountSessionView signed_in_view_of(const RemoteAppState& state, const CloudLoginResponse& login,
                                     std::optional<std::string> cloud_url) {
  AccountSessionView view;
  view.signed_in = true;
  view.device_id = state.device_id;
  view.email = login.email;
  view.display_name = login.display_name;
  if (!login.avatar.empty()) view.avatar = login.avatar;
  view.cloud_url = std::move(cloud_url);
  view.lease = login.lease;
  return view;
}

MeshDeviceRegistration mesh_registration_without_hosting(RemoteAppState& state) {
  MeshDeviceRegistration r = registration_of(state, resolve_local_device_name(state.data_dir), HostingFacts{});
  r.requires_pin = false;
  return r;
}

bool lease_binds_this_device(const std::optional<proto::records::DeviceMeshLease>& lease,
                             const std::optional<std::string>& cloud_url, std::string_view device_id,
                             std::string_view host_key_hex, std::uint64_t now_ms) {
  if (!lease || !cloud_url) return false;
  const auto trust =
      remote::cloud::check_own_lease(*lease, *cloud_url,
                                     remote::cloud::OwnDevice{std::string(device_id), std::string(host_key_hex)},
                                     now_ms);
  return trust && *trust == remote::cloud::LeaseTrust::verified;
}

bool bind_host_to_verified_lease(RemoteAppState& state, const std::optional<proto::records::DeviceMeshLease>& lease,
                                 const std::optional<std::string>& cloud_url) {
  const bool verified = lease_binds_this_device(lease, cloud_url, state.device_id, state.host_public_key_hex,
                                                remote::cloud::now_epoch_ms());
  state.agent_host->set_bound_user_id(verified ? std::optional(lease->user_id) : std::nullopt);
  return verified;
}

void replace_mesh_agent(RemoteAppState& state, std::shared_ptr<CloudMeshHandle> next) {
  std::shared_ptr<CloudMeshHandle> old;
  {
    std::lock_guard guard(state.cloud_mesh.lock);
    old = std::exchange(state.cloud_mesh.value, std::move(next));
    if (old) old->shutdown();
  }
}

AccountSessionView activate_logged_in_session(RemoteAppState& state, const CloudLoginResponse& login,
                                              const std::optional<std::string>& cloud_url, bool temporary,
                                              std::uint32_t idle_timeout_mins) {
  LocalAgentHostBackend& host = *state.agent_host;
  bool cloud_online = false;
  bool agent_checks_the_key = false;
  std::optional<std::string> cloud_error;
  // Seeing a login is not enough to bind this device's host to an account: only a lease
  // its cloud signed for this very device does (none can, without a cloud).
  bind_host_to_verified_lease(state, login.lease, cloud_url);
  if (cloud_url) {
    if (temporary) {
      clear_cloud_session(state.data_dir);
      set_active_cloud_lease(login.lease);
    } else {
      (void)save_cloud_session(state.data_dir,
                               PersistedCloudSession{*cloud_url, login.access_token, login.refresh_token, login.lease});
    }
    HostingFacts facts;
    if (!host.is_shield_paused()) {
      if (host.trp_port() == 0) host.start_lan_listener(kPreferredHostPort);
      facts.port = host.trp_port();
      facts.lan_addrs = host.lan_addrs_if_listening();  // none when the start failed or hosting paused since
      facts.targets = host.list_targets();
      if (facts.port != 0) facts.host = state.agent_host;
    }
    if (!login.access_token.empty()) {
      auto hosting = facts.host;
      auto agent = state.spawn_mesh_agent(
          *cloud_url, login.access_token,
          registration_of(state, resolve_local_device_name(state.data_dir), std::move(facts)), std::move(hosting));
      if (agent) {
        cloud_online = agent->is_online();
        cloud_error = agent->last_error();
      }
      agent_checks_the_key = agent != nullptr;
      replace_mesh_agent(state, std::move(agent));
    }
    // The agent compares the key its cloud states with the configured one on connecting;
    // without an agent the comparison runs here, in the background.
    if (!agent_checks_the_key) fetch_missing_cloud_authority_key(*cloud_url);
  }

  AccountSessionView view = signed_in_view_of(state, login, cloud_url);
  if (!login.access_token.empty()) view.access_token = login.access_token;
  // Tokens live in memory only; a temporary session never reaches the session file, so it
  // can be renewed during this run and not beyond it.
  if (!login.refresh_token.empty()) view.refresh_token = login.refresh_token;
  view.cloud_online = cloud_online;
  view.cloud_error = std::move(cloud_error);
  view.trust_mode = temporary ? "temporary" : "trusted";
  view.temp_idle_timeout_mins = std::clamp(idle_timeout_mins, kMinTempIdleTimeoutMins, kMaxTempIdleTimeoutMins);
  {
    std::unique_lock guard(state.account.lock);
    state.account.value = view;
  }
  persist_account_respecting_trust_mode(state.data_dir, view);
  return view;
}

void sync_cloud_mesh_registration_inner(RemoteAppState& state) {
  const AccountSessionView view = stored_account(state);
  if (!view.cloud_url || !view.access_token || !view.lease) return;
  LocalAgentHostBackend& host = *state.agent_host;
  bind_host_to_verified_lease(state, view.lease, view.cloud_url);

  HostingFacts facts;
  if (!host.is_shield_paused() && host.trp_port() != 0) {
    facts.port = host.trp_port();
    facts.lan_addrs = host.lan_addrs_if_listening();
    facts.targets = host.list_targets();
    facts.host = state.agent_host;
  }
  // The name the user chose, as a sign-in announces it: renaming the device re-announces
  // right after storing the new name.
  auto hosting = facts.host;
  auto agent = state.spawn_mesh_agent(
      *view.cloud_url, *view.access_token,
      registration_of(state, resolve_local_device_name(state.data_dir), std::move(facts)), std::move(hosting));
  replace_mesh_agent(state, std::move(agent));
}

void ensure_active_cloud_lease_synced(RemoteAppState& state) {
  if (active_cloud_lease()) return;
  const AccountSessionView view = stored_account(state);
  if (view.signed_in && view.lease) set_active_cloud_lease(view.lease);
}

AccountSessionView account_session_with_cloud_status(RemoteAppState& state) {
  (void)sync_account_from_cloud_handle(state);
  AccountSessionView view = stored_account(state);
  std::lock_guard guard(state.cloud_mesh.lock);
  const auto& agent = state.cloud_mesh.value;
  view.cloud_online = agent ? agent->is_online() : false;
  // A restored lease that did not verify stays on the card until the agent has something
  // to say or a new sign-in replaces the account.
  const bool lease_invalid = view.cloud_error && view.cloud_error->starts_with("LEASE_INVALID");
  std::optional<std::string> agent_error = agent ? agent->last_error() : std::nullopt;
  if (agent_error || !lease_invalid) view.cloud_error = std::move(agent_error);
  return view;
}

}  // namespace tavo::app
