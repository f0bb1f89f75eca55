#include "app/state/account_session.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "app/base/device_name.hpp"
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

MeshDeviceRegistration registration_of(RemoteAppState& state, std::string display_name, const HostingFacts& facts) {
  MeshDeviceRegistration r;
  r.device_id = state.device_id;
  r.display_name = std::move(display_name);
  r.os_platform = "ios";
  r.node_kind = "android_device";
  r.apk_flavor = "full";
  r.public_key_hex = state.host_public_key_hex;
  r.trp_port = facts.port;
  r.lan_addrs = facts.lan_addrs;
  r.requires_pin = state.agent_host->requires_pin();
  r.targets = facts.targets;
  return r;
}

AccountSessionView stored_account(RemoteAppState& state) {
  std::shared_lock guard(state.account.lock);
  return state.account.value;
}

/// The listener's port and LAN addresses (and, when asked, the targets and the host) while
/// hosting runs unpaused; nothing otherwise.
HostingFacts live_hosting(RemoteAppState& state, bool whole) {
  HostingFacts facts;
  LocalAgentHostBackend& host = *state.agent_host;
  if (host.is_shield_paused() || host.trp_port() == 0) return facts;
  facts.port = host.trp_port();
  facts.lan_addrs = host.lan_addrs_if_listening();
  if (whole) {
    facts.targets = host.list_targets();
    facts.host = state.agent_host;
  }
  return facts;
}

/// The lease that binds the host when an agent takes the slot (none: the binding stays).
struct Binding {
  std::optional<proto::records::DeviceMeshLease> lease;
  std::optional<std::string> cloud_url;
};

/// Puts `next` in the mesh slot, recording what it announced, and binds the host as
/// `binding` says; with `expected`, only in place of that very agent (else `next` is shut
/// down: a sign-out or another announcement came first). The agent replaced is shut down
/// under the slot's lock, so that two agents never announce this device at once, and the
/// binding is made there, so that a sign-out after it unbinds last.
bool install_mesh_agent(RemoteAppState& state, const std::shared_ptr<CloudMeshHandle>& next, const HostingFacts& facts,
                        const std::optional<Binding>& binding,
                        const std::optional<std::shared_ptr<CloudMeshHandle>>& expected = std::nullopt) {
  std::lock_guard guard(state.cloud_mesh.lock);
  if (expected && state.cloud_mesh.value != *expected) {
    if (next) next->shutdown();
    return false;
  }
  if (binding) bind_host_to_verified_lease(state, binding->lease, binding->cloud_url);
  if (auto old = std::exchange(state.cloud_mesh.value, next)) old->shutdown();
  std::lock_guard record(state.announced_hosting.lock);
  state.announced_hosting.value = AnnouncedHosting{next, facts.port, facts.lan_addrs};
  return true;
}

/// Announces this device as it hosts now through a new agent of `view`'s account (which
/// holds a cloud URL, a token and a lease), the host bound by the lease only when it
/// verifies; with `expected`, only in place of that agent.
bool announce_hosting(RemoteAppState& state, const AccountSessionView& view,
                      const std::optional<std::shared_ptr<CloudMeshHandle>>& expected) {
  const HostingFacts facts = live_hosting(state, true);
  // The name the user chose, as a sign-in announces it: renaming the device re-announces
  // right after storing the new name.
  auto agent = state.spawn_mesh_agent(*view.cloud_url, *view.access_token,
                                      registration_of(state, resolve_local_device_name(state.data_dir), facts),
                                      facts.host);
  return install_mesh_agent(state, agent, facts, Binding{view.lease, view.cloud_url}, expected);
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

std::shared_ptr<CloudMeshHandle> start_password_sign_in_agent(RemoteAppState& state, const std::string& cloud_url,
                                                              const std::string& access_token) {
  const HostingFacts facts = live_hosting(state, true);
  MeshDeviceRegistration registration = facts.host
                                            ? registration_of(state, resolve_local_device_name(state.data_dir), facts)
                                            : mesh_registration_without_hosting(state);
  auto agent = state.spawn_mesh_agent(cloud_url, access_token, std::move(registration), facts.host);
  // The sign-in binds nothing: the host is bound by the registration sync that follows.
  install_mesh_agent(state, agent, facts, std::nullopt);
  return agent;
}

bool announce_hosting_change(RemoteAppState& state) {
  const AccountSessionView view = stored_account(state);
  if (!view.cloud_url || !view.access_token || !view.lease) return false;
  std::shared_ptr<CloudMeshHandle> running;
  {
    std::lock_guard guard(state.cloud_mesh.lock);
    running = state.cloud_mesh.value;
  }
  // No agent: signed out, or on the way out; nothing announces this device.
  if (!running) return false;
  AnnouncedHosting announced;  // an agent started without a record (at start) hosts nothing
  {
    std::lock_guard guard(state.announced_hosting.lock);
    if (state.announced_hosting.value.agent.lock() == running) announced = state.announced_hosting.value;
  }
  const HostingFacts now = live_hosting(state, false);
  if (now.port == announced.trp_port && now.lan_addrs == announced.lan_addrs) return false;
  return announce_hosting(state, view, running);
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
      auto agent = state.spawn_mesh_agent(*cloud_url, login.access_token,
                                          registration_of(state, resolve_local_device_name(state.data_dir), facts),
                                          facts.host);
      if (agent) {
        cloud_online = agent->is_online();
        cloud_error = agent->last_error();
      }
      agent_checks_the_key = agent != nullptr;
      install_mesh_agent(state, agent, facts, std::nullopt);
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
  announce_hosting(state, view, std::nullopt);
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
