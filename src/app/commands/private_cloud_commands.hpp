#pragma once
// The private cloud as the page drives it: setting it up against the node (the key checked
// there before anything is stored), listing the devices announced on it, and joining a
// room of a self-hosted node as controller (connect/room_connect.hpp).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_body.hpp"
#include "app/commands/self_hosted_commands.hpp"
#include "app/state/views.hpp"
#include "base/result.hpp"
#include "proto/cloud/mesh_node.hpp"

namespace tavo::remote::cloud {
class PrivateNodePeerCache;
}

namespace tavo::app {
class AccountStore;
class RemoteAppState;
}

namespace tavo::app::commands {

/// Normalises the address (a plain "ws://" one must be on this device), checks the key
/// and then the pair against the node; only then saves {address, this device's peer code,
/// key} to the standby file and the state, reconfigures the standby and answers the
/// status. Any failure stores nothing.
boost::asio::awaitable<Result<PrivateCloudStatusView>> set_private_cloud_config_inner(
    AccountStore& account, std::filesystem::path data_dir, std::string device_id, std::string node_addr,
    std::optional<std::string> access_key);

/// The configured node's peers as mesh nodes; [] without a configuration (no request).
boost::asio::awaitable<Result<std::vector<proto::cloud::MeshNodeSummary>>> list_private_cloud_peers_inner(
    const AccountStore& account, remote::cloud::PrivateNodePeerCache& peers);

/// set_private_cloud_config, list_private_cloud_peers, connect_self_hosted_room_node.
std::span<const AsyncBodyEntry> private_cloud_async_bodies();

}  // namespace tavo::app::commands
