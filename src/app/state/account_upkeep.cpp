/*
 * Clears what remote sessions leave behind, either for those that have ended or for all of them
 * when the account signs out. Ended clients leave the table before the first event is raised, and
 * their back-offs, leases and agent bindings are dropped host by host. The sign-out cleanup is a
 * callback that the account store runs in the middle of its own sequence.
 */
#include "app/state/account_upkeep.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/state/remote_app_state.hpp"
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
  const auto ended = state.clients->take_ended();  // the sessions go once all is told
  for (const auto& e : ended) {
    if (e.kicked) {
      kicked.emplace_back(e.host_id, e.client->kicked_by_host_reason().value_or(std::string(kKickedWithoutReason)));
    } else {
      dropped.push_back(e.host_id);
    }
  }
  for (const auto& host_id : dropped) {
    state.silent_upgrade_backoff.clear(host_id);
    emit_object(events, kTransportDroppedEvent, {{"host_id", host_id}});
  }
  for (const auto& [host_id, reason] : kicked) {
    state.silent_upgrade_backoff.clear(host_id);
    state.session_leases.remove_authorized_session_lease(host_id);
    // There may be no current engine, in which case no binding needs removing and the event is
    // still raised.
    if (auto engine = state.mcp_engine.current()) engine->unmark_host_bound(host_id);
    emit_object(events, kKickedByPeerEvent, {{"host_id", host_id}, {"reason", reason}});
  }
}

AccountSessionView force_sign_out_state(RemoteAppState& state, std::string_view reason) {
  // The callback runs within the store's sign-out turn, so calling a store method that takes the
  // same turn from here would deadlock.
  return state.account.sign_out([&] {
    state.agent_host->emergency_stop(reason);

    // Emptying the table first means nobody can pick up a client from it while they are being
    // disconnected.
    std::vector<ClientPtr> clients = state.clients->take_all();
    for (const auto& client : clients) client->disconnect();
    clients.clear();
    state.window_streams.clear_all();
    state.silent_upgrade_backoff.clear_all();
    if (auto engine = state.mcp_engine.current()) engine->reset_all_sessions();
    state.session_leases.clear_authorized_session_leases();
  });
}

}  // namespace tavo::app
