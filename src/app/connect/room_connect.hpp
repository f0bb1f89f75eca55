#pragma once
// Joining a room of a self-hosted relay as controller: a room the page names on a relay it
// names, and the move of a live session into its host's room on the private cloud's relay.
// The relay's own rules (address, room, key, TLS off this device, the room's host check)
// are remote/cloud/self_hosted_path.hpp's; these bodies add who this controller is and the
// adoption (adopt.hpp).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/connect/adopt.hpp"
#include "app/state/views.hpp"
#include "base/result.hpp"
#include "proto/records/device_mesh_lease.hpp"
#include "remote/client/secret_text.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::connect {

inline constexpr std::string_view kRelayMoveRefused = "系统优先使用 P2P 直连通道，不支持手动强制切换至官方中继";
inline constexpr std::string_view kDirectRelayMoveRefused = "当前已建立 P2P 高速直连通道，系统禁止手动切换至官方中继";

/// A room to join: on the relay at `ws_url` (key `access_key`), its host having to state
/// `expected_host_id` when given; the host is told the account's `user_id` and `lease` when
/// given (an agent's connect of a room its own account's device waits in).
struct RoomJoin {
  std::string ws_url;
  std::string room;
  std::optional<std::string> access_key;
  std::optional<std::string> expected_host_id;
  std::optional<std::string> user_id;
  std::optional<proto::records::DeviceMeshLease> lease;
};

/// The session of `join` as `as`, with a copy of `pin`; not adopted. Errors: the relay
/// connect's, unchanged.
boost::asio::awaitable<Result<std::shared_ptr<remote::client::TrpRemoteClient>>> join_room(
    RemoteAppState& state, const ConnectAs& as, RoomJoin join, const std::optional<remote::client::SecretText>& pin);

/// join_room, then the session adopted as "self_hosted_relay" with `peer_code` for its
/// lease and `pin` (wiped either way).
boost::asio::awaitable<Result<Connected>> connect_room(RemoteAppState& state, const ConnectAs& as, RoomJoin join,
                                                       std::optional<std::string> peer_code,
                                                       std::optional<remote::client::SecretText> pin);

/// Joins `room_id` on the relay the page names (a room named by a peer code must be
/// answered by that device), after syncing the active lease; the session is adopted with
/// the room as it is normalised for its lease. The PIN is wiped on every way out.
boost::asio::awaitable<Result<ConnectedHostView>> connect_self_hosted_room_node_inner(
    RemoteAppState& state, std::string ws_url, std::string room_id, std::optional<std::string> access_token,
    std::optional<std::string> security_pin);

/// Moves the host's session to its room on the private cloud's relay (the configuration in
/// memory, else its file): the PIN typed, else the host's bookmark's; without a private
/// cloud kDirectRelayMoveRefused for a host connected directly, kRelayMoveRefused
/// otherwise. The room is the peer code of `host_id` and the host must state that id.
/// The connect's error comes back unchanged and leaves the old session as it was; on
/// success the streams of the old session continue on the new one, which is recorded
/// (lease without a PIN, under the peer code), stored in the old one's place (the old one
/// closed) and answered with `transport_kind` "self_hosted_relay".
boost::asio::awaitable<Result<ConnectedHostView>> reconnect_host_via_relay_inner(
    RemoteAppState& state, std::string host_id, std::optional<std::string> security_pin);

}  // namespace tavo::app::connect
