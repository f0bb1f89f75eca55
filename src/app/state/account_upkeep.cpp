#include "app/state/account_upkeep.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "remote/client/trp_remote_client.hpp"

namespace tavo::app {
namespace {

using ClientPtr = std::shared_ptr<remote::client::TrpRemoteClient>;

void emit_object(AppEvents& events, std::string_view name, const boost::json::object& payload) {
  events.emit(name, boost::json::serialize(payload));
}

}  // namespace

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
    state.silent_upgrade_backoff.clear(host_id);
    emit_object(events, kTransportDroppedEvent, {{"host_id", host_id}});
  }
  for (const auto& [host_id, reason] : kicked) {
    state.silent_upgrade_backoff.clear(host_id);
    state.session_leases.remove_authorized_session_lease(host_id);
    if (auto engine = state.current_mcp_engine()) engine->unmark_host_bound(host_id);
    emit_object(events, kKickedByPeerEvent, {{"host_id", host_id}, {"reason", reason}});
  }
}

AccountSessionView force_sign_out_state(RemoteAppState& state, std::string_view reason) {
  return state.account.sign_out([&] {
    state.agent_host->emergency_stop(reason);

    std::vector<ClientPtr> clients;
    {
      std::lock_guard guard(state.clients->lock);
      clients = state.clients->take_all();
    }
    for (const auto& client : clients) client->disconnect();
    clients.clear();
    state.window_streams.clear_all();
    state.silent_upgrade_backoff.clear_all();
    if (auto engine = state.current_mcp_engine()) engine->reset_all_sessions();
    state.session_leases.clear_authorized_session_leases();
  });
}

}  // namespace tavo::app
