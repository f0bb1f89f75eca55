#include "app/state/account_upkeep.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "base/watch_flag.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::app {
namespace {

namespace fs = std::filesystem;
using ClientPtr = std::shared_ptr<remote::client::TrpRemoteClient>;

constexpr std::string_view kMeshPeersCacheFile = "mesh_peers_cache.json";

std::shared_ptr<McpAdapterEngine> engine_of(RemoteAppState& state) {
  std::lock_guard guard(state.mcp_engine.lock);
  return state.mcp_engine.value;
}

void emit_object(AppEvents& events, std::string_view name, const boost::json::object& payload) {
  events.emit(name, boost::json::serialize(payload));
}

/// Sets `field` to the trimmed text when that is new; a blank text removes the field
/// only where `blank_clears`. True when the field changed.
bool take_text(std::optional<std::string>& field, const std::optional<std::string>& reported, bool blank_clears) {
  if (!reported) return false;
  const std::string_view text = trim_white_space(*reported);
  if (text.empty()) {
    if (!blank_clears || !field) return false;
    field.reset();
    return true;
  }
  if (field == text) return false;
  field = std::string(text);
  return true;
}

}  // namespace

std::optional<StandbySelfHostedConfig> private_cloud_standby_config(RemoteAppState& state) {
  {
    std::shared_lock guard(state.standby_self_hosted.lock);
    if (state.standby_self_hosted.value) return state.standby_self_hosted.value;
  }
  return load_standby_self_hosted(state.data_dir);
}

void shut_down_cloud_mesh_agent(RemoteAppState& state) {
  std::shared_ptr<CloudMeshHandle> mesh;
  {
    std::lock_guard guard(state.cloud_mesh.lock);
    mesh = std::exchange(state.cloud_mesh.value, nullptr);
    if (mesh) mesh->shutdown();
  }
}

void stop_private_cloud_standby_worker(RemoteAppState& state) {
  std::shared_ptr<WatchFlag> stop;
  {
    std::lock_guard guard(state.standby_stop.lock);
    stop = std::exchange(state.standby_stop.value, nullptr);
  }
  if (stop) stop->set(true);
}

void evict_kicked_remote_hosts(RemoteAppState& state, AppEvents& events) {
  std::vector<std::string> dropped;
  std::vector<std::pair<std::string, std::string>> kicked;
  std::vector<ClientPtr> gone;  // released after the lock
  // Kicked or dropped: sorted into its list; false while the session is live.
  const auto sort_ended = [&](const std::string& host_id, const ClientPtr& client) {
    if (client->was_kicked_by_host()) {
      kicked.emplace_back(host_id, client->kicked_by_host_reason().value_or(std::string(kKickedWithoutReason)));
    } else if (!client->is_connected()) {
      dropped.push_back(host_id);
    } else {
      return false;
    }
    return true;
  };
  {
    std::lock_guard guard(state.clients->lock);
    auto& by_host = state.clients->by_host;
    // Those a lookup took out first, unless the host has a newer session already.
    for (auto& [host_id, client] : std::exchange(state.clients->ended, {})) {
      if (!by_host.contains(host_id)) (void)sort_ended(host_id, client);
      gone.push_back(std::move(client));
    }
    for (auto it = by_host.begin(); it != by_host.end();) {
      if (!sort_ended(it->first, it->second)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = by_host.erase(it);
    }
  }
  for (const auto& host_id : dropped) {
    state.clear_silent_upgrade_backoff(host_id);
    emit_object(events, kTransportDroppedEvent, {{"host_id", host_id}});
  }
  for (const auto& [host_id, reason] : kicked) {
    state.clear_silent_upgrade_backoff(host_id);
    state.session_leases.remove_authorized_session_lease(host_id);
    if (auto engine = engine_of(state)) engine->unmark_host_bound(host_id);
    emit_object(events, kKickedByPeerEvent, {{"host_id", host_id}, {"reason", reason}});
  }
}

std::optional<AccountSessionView> sync_account_from_cloud_handle(RemoteAppState& state) {
  std::optional<MeshProfile> profile;
  {
    std::lock_guard guard(state.cloud_mesh.lock);
    if (!state.cloud_mesh.value) return std::nullopt;
    profile = state.cloud_mesh.value->latest_profile();
  }
  AccountSessionView view;
  {
    std::shared_lock guard(state.account.lock);
    view = state.account.value;
  }
  if (!view.signed_in || !profile) return std::nullopt;
  const AccountSessionView copied = view;
  bool changed = take_text(view.display_name, profile->display_name, false);
  changed = take_text(view.avatar, profile->avatar, true) || changed;
  // The profile belongs to the session copied: written over a sign-out, it would bring
  // that session back.
  if (!changed || !replace_account_if_unchanged(state, copied, view)) return std::nullopt;
  return view;
}

bool replace_account_if_unchanged(RemoteAppState& state, const AccountSessionView& copied,
                                  const AccountSessionView& next) {
  {
    std::unique_lock guard(state.account.lock);
    if (state.account.value != copied) return false;
    state.account.value = next;
  }
  persist_account_respecting_trust_mode(state.data_dir, next);
  return true;
}

void persist_account_respecting_trust_mode(const fs::path& data_dir, const AccountSessionView& view) {
  if (view.signed_in && view.trust_mode == "temporary") {
    clear_cloud_session(data_dir);
    save_account(data_dir, AccountSessionView{});
    set_active_cloud_lease(view.lease);
    return;
  }
  save_account(data_dir, view);
}

std::optional<std::pair<std::string, std::string>> cloud_session_of(RemoteAppState& state) {
  std::shared_lock guard(state.account.lock);
  const auto& a = state.account.value;
  if (!a.cloud_url || !a.access_token) return std::nullopt;
  return std::pair{*a.cloud_url, *a.access_token};
}

AccountSessionView force_sign_out_state(RemoteAppState& state, std::string_view reason) {
  shut_down_cloud_mesh_agent(state);
  state.agent_host->set_bound_user_id(std::nullopt);
  state.agent_host->emergency_stop(reason);

  std::vector<ClientPtr> clients;
  {
    std::lock_guard guard(state.clients->lock);
    clients = state.clients->take_all();
  }
  for (const auto& client : clients) client->disconnect();
  clients.clear();
  {
    std::lock_guard guard(state.window_streams.lock);
    state.window_streams.value.clear();
  }
  {
    std::lock_guard guard(state.silent_upgrade_backoff.lock);
    state.silent_upgrade_backoff.value.clear();
  }
  if (auto engine = engine_of(state)) engine->reset_all_sessions();
  state.session_leases.clear_authorized_session_leases();
  std::error_code ignored;
  fs::remove(state.data_dir / kMeshPeersCacheFile, ignored);
  clear_cloud_session(state.data_dir);

  const AccountSessionView signed_out;
  {
    std::unique_lock guard(state.account.lock);
    state.account.value = signed_out;
  }
  save_account(state.data_dir, signed_out);
  reconfigure_private_cloud_standby(state);
  return signed_out;
}

void reconfigure_private_cloud_standby(RemoteAppState& state) {
  stop_private_cloud_standby_worker(state);

  const auto config = private_cloud_standby_config(state);
  state.agent_host->set_self_hosted_enforced(config.has_value() || !load_self_hosted_relays(state.data_dir).empty());
  {
    std::shared_lock guard(state.account.lock);
    if (state.account.value.lease) return;
  }
  const auto again = private_cloud_standby_config(state);
  const std::string_view token =
      again && again->access_token ? trim_white_space(*again->access_token) : std::string_view();
  if (token.empty()) {
    state.agent_host->set_bound_user_id(std::nullopt);
  } else {
    state.agent_host->set_bound_user_id(private_node_scope_id(token));
  }
}

}  // namespace tavo::app
