#pragma once
// The account mesh commands: the account's device list (kept in the mesh peers cache for
// when the cloud is not asked again) and the refresh of this device's mesh policy
// and lease. A lease the cloud hands out for this device is checked before it is kept.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_body.hpp"
#include "app/state/account.hpp"
#include "base/result.hpp"
#include "proto/cloud/mesh_node.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

inline constexpr std::string_view kNotSignedInToCloud = "not signed in to a TaVo Cloud server";

/// The account's nodes from its cloud, written to the cache once the whole reply read;
/// `[]` (nothing asked, the cache untouched) when the account has no cloud or token.
boost::asio::awaitable<Result<std::vector<proto::cloud::MeshNodeSummary>>> list_cloud_mesh_nodes_inner(
    RemoteAppState& state);

/// Asks the account's cloud for this device's policy and lease; the lease must pass the
/// own-lease check ("LEASE_INVALID: ...", nothing changed otherwise). Then the view takes
/// the display name (when not blank), the avatar and the lease, the cloud session is saved
/// (not for a temporary session) and the account persisted. Answers the new view.
boost::asio::awaitable<Result<AccountSessionView>> refresh_cloud_policy_inner(RemoteAppState& state);

std::span<const AsyncBodyEntry> cloud_mesh_async_bodies();

}  // namespace tavo::app::commands
