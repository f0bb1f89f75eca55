#pragma once
// What keeps the application state in step with its sessions and its account between
// commands: dropping sessions that ended on the host's side, taking the mesh's profile
// changes, and signing the account out on this device. Each step takes one of the
// state's locks at a time; none waits while holding one.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/state/app_events.hpp"
#include "app/state/remote_app_state.hpp"

namespace tavo::app {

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

/// Takes the profile the mesh reported into a signed-in account (trimmed display name
/// and avatar; a blank avatar removes it) and stores it; the new view when it changed,
/// else none (also without a mesh handle or a signed-in account).
std::optional<AccountSessionView> sync_account_from_cloud_handle(RemoteAppState& state);

/// Replaces the stored account with `next`, and stores it as its trust mode says, only
/// while the stored account is still `copied`: a sign-out or a new sign-in since the copy
/// wins. True when replaced.
bool replace_account_if_unchanged(RemoteAppState& state, const AccountSessionView& copied,
                                  const AccountSessionView& next);

/// Stores the view: a signed-in temporary one leaves only the signed-out view on disk
/// (and no cloud session) while its lease stays active in this process.
void persist_account_respecting_trust_mode(const std::filesystem::path& data_dir, const AccountSessionView& view);

/// Signs the account out on this device: the mesh agent stops, the local host is unbound
/// and emergency-stopped with `reason`, every session ends, window streams, back-offs,
/// agent sessions and authorized leases are cleared, the cloud session and the mesh peer
/// cache are deleted, and the signed-out view is stored and returned. Raises no event.
AccountSessionView force_sign_out_state(RemoteAppState& state, std::string_view reason);

/// The cloud URL and access token of a signed-in account, none otherwise.
std::optional<std::pair<std::string, std::string>> cloud_session_of(RemoteAppState& state);

/// The private-cloud standby configuration: the one held in memory, else the one stored
/// in the data directory.
std::optional<StandbySelfHostedConfig> private_cloud_standby_config(RemoteAppState& state);

/// Takes the mesh agent out of the state and shuts it down (the device leaves the mesh's
/// live signalling); nothing while none runs.
void shut_down_cloud_mesh_agent(RemoteAppState& state);

/// Takes the standby worker's stop signal out of the state and raises it; nothing while
/// no worker runs.
void stop_private_cloud_standby_worker(RemoteAppState& state);

/// Stops a running standby worker, then lets the private-cloud configuration decide the
/// local host's self-hosted flag and, when no account lease does, its account binding.
void reconfigure_private_cloud_standby(RemoteAppState& state);

}  // namespace tavo::app
