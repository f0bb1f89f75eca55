// The operations around the connected clients: finding one, which window shows which
// host's stream, and whether closing a window keeps the session. Each takes one of the
// state's locks at a time and never waits while holding it.

#include "app/state/remote_app_state.hpp"

#include "base/utf8.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::app {

Result<std::shared_ptr<remote::client::TrpRemoteClient>> get_client(RemoteAppState& state, std::string_view host_id) {
  return state.clients->get(host_id);
}

std::function<std::shared_ptr<remote::frame_ws::FrameWsClient>(const std::string&)> frame_ws_client_lookup(
    std::shared_ptr<ClientsTable> clients) {
  return [clients = std::move(clients)](const std::string& host_id) -> std::shared_ptr<remote::frame_ws::FrameWsClient> {
    return clients->find(host_id);
  };
}

void RemoteAppState::record_window_stream(std::string_view window_label, std::string_view host_id) {
  window_streams.record(window_label, host_id);
  // Only standalone windows carry a binding; theirs learns the host it shows.
  if (!window_label.starts_with("remote-") && !window_label.starts_with("vm-")) return;
  standalone_windows.fill_host(window_label, host_id);
}

bool RemoteAppState::should_preserve_client_on_window_close(std::string_view host_id,
                                                            const remote::client::TrpRemoteClient& client) {
  if (!remote::client::list_local_port_forwards(client).empty()) return true;
  const auto engine = mcp_engine.current();
  return engine && engine->has_active_bound_session(host_id);
}

}  // namespace tavo::app
