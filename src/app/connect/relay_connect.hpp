#pragma once
// Connecting to a device of the signed-in account through a relay session of the account
// cloud, by the device's id. The device id is also the host id the host must state; the
// account's access token goes to the cloud only, never to the host; the typed PIN is held
// as a secret and wiped on every way out.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state/views.hpp"
#include "base/result.hpp"
#include "json/raw_json.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::connect {

inline constexpr std::string_view kRelayNeedsCloudSignIn = "sign in to TaVo Cloud first to open a Relay session";

/// The new session's view and the relay session's policy as the cloud granted it.
struct CloudRelayConnection {
  ConnectedHostView view;
  json::RawJson policy;
};

/// Refuses this device itself (kSelfConnectionRefused, nothing else done), syncs the
/// active lease, needs the account's cloud and token (kRelayNeedsCloudSignIn), opens a
/// relay session to `target_device_id` (its errors unchanged), refuses a ticket whose
/// relay URL is not wss or points into internal networks (a cloud on this machine aside),
/// and connects through it as controller expecting the target as host. On success the
/// lease is recorded with the PIN, the host's back-off cleared and the client stored (the
/// one it replaces disconnected); `addr` is "relay://" and the id as passed.
boost::asio::awaitable<Result<CloudRelayConnection>> connect_cloud_relay_node_inner(
    RemoteAppState& state, std::string target_device_id, std::optional<std::string> security_pin,
    std::optional<std::string> preferred_official_node_id);

}  // namespace tavo::app::connect
