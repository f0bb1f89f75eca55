#pragma once
// The official relays of the signed-in account's cloud, and the connect through one of
// them (connect/relay_connect.hpp).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/async_body.hpp"
#include "base/result.hpp"
#include "proto/cloud/official_relay_cert.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

/// The official relays of the signed-in account's cloud whose certificates verify under
/// that cloud's configured key, in the cloud's order (and cached); none when not signed in
/// (no request). Starts the nearest-relay warm-up of the list in the background. Errors:
/// those of the relay list, unchanged.
boost::asio::awaitable<Result<std::vector<proto::cloud::OfficialRelayNodeCert>>> list_official_relay_nodes_inner(
    RemoteAppState& state);

std::span<const AsyncBodyEntry> relay_async_bodies();

}  // namespace tavo::app::commands
