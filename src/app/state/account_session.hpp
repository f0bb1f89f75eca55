#pragma once
// Starting and keeping up the signed-in account: activating a finished login, announcing
// this device to the account mesh again with fresh hosting facts, making the stored
// lease the active one, and the account as the page sees it. Mesh agents start through
// the state's own spawner; each step takes one of the state's locks at a time.

#include <cstdint>
#include <optional>
#include <string>

#include "app/state/account.hpp"
#include "app/state/cloud_seams.hpp"
#include "proto/cloud/account_records.hpp"

namespace tavo::app {

class RemoteAppState;

/// A complete login as the cloud hands it over (sign-in, QR login, single sign-on).
using CloudLoginResponse = proto::cloud::CloudLoginResponse;

/// The idle time-out a temporary session may ask for, in minutes.
inline constexpr std::uint32_t kMinTempIdleTimeoutMins = 5;
inline constexpr std::uint32_t kMaxTempIdleTimeoutMins = 720;

/// The signed-in view of `login` at `cloud_url`, as every sign-in builds it: this device,
/// the login's e-mail, name, avatar (absent when empty) and lease. Tokens, trust mode,
/// idle time-out and cloud status are the caller's to set.
AccountSessionView signed_in_view_of(const RemoteAppState& state, const CloudLoginResponse& login,
                                     std::optional<std::string> cloud_url);

/// Makes `login` the signed-in account: with a cloud the session is stored (trusted) or
/// kept in memory only (temporary), the local host is bound to the account when the
/// login's lease verifies for this device (bind_host_to_verified_lease), its listener
/// started unless hosting is paused, and a mesh agent announcing this device replaces the
/// running one (none starts without an access token). The view is stored as its trust
/// mode says and returned; the idle time-out is clamped to 5..720 minutes.
AccountSessionView activate_logged_in_session(RemoteAppState& state, const CloudLoginResponse& login,
                                              const std::optional<std::string>& cloud_url, bool temporary,
                                              std::uint32_t idle_timeout_mins);

/// Whether `lease` verifies under the key trusted for `cloud_url` at `now_ms` and names
/// this device (`device_id`) and its host key: the only lease a host may be bound by.
bool lease_binds_this_device(const std::optional<proto::records::DeviceMeshLease>& lease,
                             const std::optional<std::string>& cloud_url, std::string_view device_id,
                             std::string_view host_key_hex, std::uint64_t now_ms);

/// Binds this device's host to the account user of `lease` only when the lease verifies
/// under the key trusted for `cloud_url` and names this device and its key; otherwise the
/// host is bound to nobody, so that controllers of the account need the PIN as any other.
/// True when bound.
bool bind_host_to_verified_lease(RemoteAppState& state, const std::optional<proto::records::DeviceMeshLease>& lease,
                                 const std::optional<std::string>& cloud_url);

/// Starts the mesh agent of a password sign-in and puts it in the slot (the agent it
/// replaces is shut down): announcing this device as it hosts right now (port, LAN
/// addresses, targets, the host serving the cloud's relay opens), or, while it does not
/// host, as mesh_registration_without_hosting does. It binds the host to no account: the
/// registration sync that follows does, with a lease verified for this device. The new
/// agent (may be null).
std::shared_ptr<CloudMeshHandle> start_password_sign_in_agent(RemoteAppState& state, const std::string& cloud_url,
                                                              const std::string& access_token);

/// Announces this device again (as sync_cloud_mesh_registration_inner does) when its
/// hosting changed since the running agent announced it: the listener started, stopped,
/// paused or moved, or its LAN addresses changed. Only in place of that very agent, so a
/// sign-out or another announcement meanwhile wins; nothing without a running agent, a
/// cloud URL, a token and a lease. True when it announced. For the housekeeping loop.
bool announce_hosting_change(RemoteAppState& state);

/// How a sign-in announces this device before it hosts: its id, name and key, no port,
/// addresses or targets, no PIN requirement.
MeshDeviceRegistration mesh_registration_without_hosting(RemoteAppState& state);

/// Announces this device again with its current port, LAN addresses, targets and PIN
/// requirement by replacing the mesh agent. Nothing without a cloud URL, an access token
/// and a lease; never starts the listener.
void sync_cloud_mesh_registration_inner(RemoteAppState& state);

/// Makes the stored account's lease the active one when none is active and the account
/// is signed in; an active lease stays as it is.
void ensure_active_cloud_lease_synced(RemoteAppState& state);

/// The account after taking the mesh's latest profile, with the mesh agent's live status
/// ("cloud_online", "cloud_error") in the copy returned; offline without an agent.
AccountSessionView account_session_with_cloud_status(RemoteAppState& state);

}  // namespace tavo::app
