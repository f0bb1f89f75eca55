// The operations around the connected clients: finding one, the per-key connect locks,
// which window shows which host's stream, and the silent-upgrade back-off. Each takes one
// of the state's locks at a time and never waits while holding it.

#include "app/state/remote_app_state.hpp"

#include "base/utf8.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::app {

ClientsTable::Entries::iterator ClientsTable::retire(Entries::iterator it, std::vector<ClientPtr>& released) {
  if (ended.size() >= kMaxEnded) {
    released.push_back(std::move(ended.front().second));
    ended.erase(ended.begin());
  }
  ended.emplace_back(it->first, std::move(it->second));
  return by_host.erase(it);
}

ClientsTable::ClientPtr ClientsTable::take(const std::string& host_id, std::vector<ClientPtr>& released) {
  std::erase_if(ended, [&](auto& entry) {
    if (entry.first != host_id) return false;
    released.push_back(std::move(entry.second));
    return true;
  });
  ClientPtr taken;
  if (const auto it = by_host.find(host_id); it != by_host.end()) {
    taken = std::move(it->second);
    by_host.erase(it);
  }
  return taken;
}

std::vector<ClientsTable::ClientPtr> ClientsTable::take_all() {
  std::vector<ClientPtr> all;
  all.reserve(by_host.size() + ended.size());
  for (auto& [host_id, client] : by_host) all.push_back(std::move(client));
  for (auto& [host_id, client] : ended) all.push_back(std::move(client));
  by_host.clear();
  ended.clear();
  return all;
}

Result<std::shared_ptr<remote::client::TrpRemoteClient>> get_client(RemoteAppState& state, std::string_view host_id) {
  std::vector<ClientsTable::ClientPtr> released;  // after the lock
  bool stale = false;
  {
    std::lock_guard guard(state.clients->lock);
    auto& by_host = state.clients->by_host;
    const auto it = by_host.find(std::string(host_id));
    if (it != by_host.end()) {
      if (it->second->is_connected()) return it->second;
      state.clients->retire(it, released);
      stale = true;
    }
  }
  if (stale) return fail("host '" + std::string(host_id) + "' disconnected");
  return fail("host '" + std::string(host_id) + "' is not connected");
}

std::function<std::shared_ptr<remote::frame_ws::FrameWsClient>(const std::string&)> frame_ws_client_lookup(
    std::shared_ptr<ClientsTable> clients) {
  return [clients = std::move(clients)](const std::string& host_id) -> std::shared_ptr<remote::frame_ws::FrameWsClient> {
    std::lock_guard guard(clients->lock);
    const auto it = clients->by_host.find(host_id);
    if (it == clients->by_host.end()) return nullptr;
    return it->second;
  };
}

void RemoteAppState::record_window_stream(std::string_view window_label, std::string_view host_id) {
  window_streams.record(window_label, host_id);
  // Only standalone windows carry a binding; theirs learns the host it shows.
  if (!window_label.starts_with("remote-") && !window_label.starts_with("vm-")) return;
  std::lock_guard guard(standalone_windows.lock);
  const auto it = standalone_windows.value.find(std::string(window_label));
  if (it != standalone_windows.value.end() && it->second.host_id.empty()) it->second.host_id = std::string(host_id);
}

bool RemoteAppState::should_preserve_client_on_window_close(std::string_view host_id,
                                                            const remote::client::TrpRemoteClient& client) {
  if (!remote::client::list_local_port_forwards(client).empty()) return true;
  const auto engine = current_mcp_engine();
  return engine && engine->has_active_bound_session(host_id);
}

}  // namespace tavo::app
