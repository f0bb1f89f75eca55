#pragma once
// The page's connect commands: each reads its arguments and calls the connect flow of the
// same name (connect.hpp, mesh_connect.hpp, host_sessions.hpp), answering its view.

#include <span>

#include "app/commands/async_body.hpp"
#include "app/commands/dispatcher.hpp"

namespace tavo::app::commands {

/// `connect_remote_host`, `submit_pending_connect_auth`, `try_silent_upgrade_connection`,
/// `reconnect_host_via_relay`.
std::span<const AsyncBodyEntry> connect_async_bodies();

/// `smart_connect_mesh_node`, `connect_private_cloud_peer_id`.
std::span<const AsyncBodyEntry> mesh_connect_async_bodies();

/// `list_connected_hosts`, `disconnect_remote_host`, `cancel_pending_connect_auth`,
/// `reset_host_trust`.
std::span<const SyncBodyEntry> host_session_bodies();

}  // namespace tavo::app::commands
