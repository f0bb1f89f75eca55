#pragma once
// What keeps the application state in step with its sessions and its account between
// commands: dropping sessions that ended on the host's side, and signing the account out
// on this device with every session it holds. Each step takes one of the state's locks
// at a time (the account's own steps are AccountStore's); none waits while holding one.

#include <string_view>

#include "app/state/account.hpp"
#include "app/state/app_events.hpp"

namespace tavo::app {

class RemoteAppState;

inline constexpr std::string_view kTransportDroppedEvent = "remote-host-transport-dropped";
inline constexpr std::string_view kKickedByPeerEvent = "remote-host-kicked-by-peer";
/// Raised when the account was signed out on this device ({"by": who signed it out}).
inline constexpr std::string_view kRemotelySignedOutEvent = "account-remotely-signed-out";
/// The reason shown when a host ended the session without giving one.
inline constexpr std::string_view kKickedWithoutReason = "被控端用户已主动断开本次远程连接";

/// Removes the clients whose host ended the session or whose transport is down. For each
/// dropped one (in table order): its back-off goes and "remote-host-transport-dropped"
/// {"host_id"} is raised; then for each kicked one: its back-off, its authorized lease
/// and the agent's binding go, and "remote-host-kicked-by-peer" {"host_id","reason"}.
void evict_kicked_remote_hosts(RemoteAppState& state, AppEvents& events);

/// Signs the account out on this device: the mesh agent stops, the local host is unbound
/// and emergency-stopped with `reason`, every session ends, window streams, back-offs,
/// agent sessions and authorized leases are cleared, the cloud session and the mesh peer
/// cache are deleted, and the signed-out view is stored and returned. Raises no event.
AccountSessionView force_sign_out_state(RemoteAppState& state, std::string_view reason);

}  // namespace tavo::app
