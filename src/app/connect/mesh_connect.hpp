#pragma once
// Connecting to a device of the account mesh: a node the page picked from a node list, or a
// device named by its peer code (or full device id). Path selection is the smart connect's
// (remote/cloud/smart_connect.hpp); these bodies refuse this device itself, serialise
// connects to one device with its connect lock, reuse a live session, gather who this
// controller is, and adopt the new session.
//
// Peer codes identify, they do not authenticate: a code that more than one directory entry
// or LAN beacon answers to is refused (kAmbiguousPeerCode), and the one device it names is
// dialled as the host id that must answer. The account's access token goes to the cloud
// only, never to a host; typed PINs are held as secrets and wiped on every way out.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/connect/adopt.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/views.hpp"
#include "base/result.hpp"
#include "remote/client/secret_text.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/smart_connect.hpp"
#include "remote/discovery/lan_discovery.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::connect {

inline constexpr std::string_view kMeshSelfConnectionRefused =
    "self_connection_forbidden: 不能远程连接本机自身（已自动拦截自连死循环）";
inline constexpr std::string_view kPeerCodeMissing = "请输入远端设备识别码";
inline constexpr std::string_view kPeerNotFoundSignedIn =
    "未找到该识别码对应的在线设备（请确认对方已开启允许本机被控，且识别码输入无误）";
inline constexpr std::string_view kPeerNotFoundSignedOut =
    "请先登录TaVo账号（走官方节点），或在局域网内输入 IP:Port / 配置自建节点";
inline constexpr std::string_view kAmbiguousPeerCode = "ambiguous peer code: enter the full device id";
/// Added to a failed cloud lookup when no host of the LAN answered to the code either.
inline constexpr std::string_view kNotOnTheLanEither = "; no device on the local network answered to it either";
/// The id and name of the relay entry a private cloud offers to path selection.
inline constexpr std::string_view kPrivateCloudRelayId = "private-cloud";
inline constexpr std::string_view kPrivateCloudRelayName = "Private Cloud";
/// The LAN scans of a peer-code connect: the supplement of a resolved node without LAN
/// addresses, the LAN path after a cloud resolve, the LAN path without a cloud session.
inline constexpr std::uint64_t kResolvedNodeLanScanMs = 260;
inline constexpr std::uint64_t kSignedInLanScanMs = 500;
inline constexpr std::uint64_t kSignedOutLanScanMs = 600;

/// What the mesh connects reach the network through; tests replace them.
struct MeshConnectSeams {
  std::function<boost::asio::awaitable<Result<remote::cloud::SmartConnectWin>>(remote::cloud::SmartConnectInputs)>
      smart_connect;
  /// A LAN scan of the given length on the discovery port.
  std::function<boost::asio::awaitable<std::vector<remote::discovery::DiscoveredPeer>>(std::uint64_t timeout_ms)>
      scan_lan;
  /// The smart connect with telemetry and the scan on port 17588.
  static MeshConnectSeams system();
};

/// The relay entry a private-cloud configuration offers: {"private-cloud", "Private
/// Cloud", its address and key, no pinned server key}.
proto::cloud::SelfHostedRelayNode private_cloud_relay_entry(const StandbySelfHostedConfig& config);

/// "host:trp_port" of a host that answered a scan (its reply came from the responder's
/// port); none when the beacon names no protocol port.
std::optional<std::string> lan_dial_address(const remote::discovery::DiscoveredPeer& peer);

/// Which of `ids` the typed text names: the ids equal to `exact`, else, when `code` is
/// not empty, those whose peer code is `code`. None when nothing matches; the index of the
/// one match; kAmbiguousPeerCode when several do.
Result<std::optional<std::size_t>> match_peer_id(std::span<const std::string> ids, std::string_view exact,
                                                 std::string_view code);

/// The one entry of `nodes` a typed name names, for the page's peer-code connect and an
/// agent's alike: the device whose id is one of `names` (tried in order), else the one
/// device whose peer code is `code` (empty: none by code). None when nothing matches;
/// kAmbiguousPeerCode when a code is several devices'.
Result<std::optional<proto::cloud::MeshNodeSummary>> named_node(const std::vector<proto::cloud::MeshNodeSummary>& nodes,
                                                                std::span<const std::string> names,
                                                                std::string_view code);

/// What the user is told of a lookup the account cloud failed, by its class: "CLOUD_SIGNED_OUT",
/// "CLOUD_UNAVAILABLE", "CLOUD_UNREACHABLE", "CLOUD_BAD_REPLY" or "CLOUD_REFUSED", the cloud's
/// own words and what to do.
std::string peer_lookup_failure(const remote::cloud::PeerResolveError& e);

/// The smart connect of `in` (smart_connect_inputs, with the caller's account and relay),
/// by `seams`, its session adopted as `as` with `listed` and `pin` for its lease. The smart
/// connect's errors unchanged.
boost::asio::awaitable<Result<Connected>> connect_node(RemoteAppState& state, const ConnectAs& as,
                                                       remote::cloud::SmartConnectInputs in,
                                                       std::optional<MeshNodeSummary> listed,
                                                       std::optional<remote::client::SecretText> pin,
                                                       const MeshConnectSeams& seams = MeshConnectSeams::system());

/// Connects to `node` (the list entry as the page sent it) by the smart connect. Refuses
/// this device (kMeshSelfConnectionRefused, before any lock or traffic); waits for the
/// device's connect lock; answers a live session of the device at once unless
/// `force_reconnect` asks to replace the very session seen before the wait (which is then
/// removed and closed). The relay entry offered is the saved self-hosted relay whose id is
/// `self_hosted_relay_id`, else the private cloud's, else none; the account identity the
/// lease's user id, else (a relay entry and no cloud) the private scope of its key. On
/// success the lease is recorded (with the node and the PIN), the back-off cleared and the
/// client stored (closing the one it replaces). The smart connect's errors come back
/// unchanged; a node that does not read as a node is refused before anything else.
boost::asio::awaitable<Result<ConnectedHostView>> smart_connect_mesh_node_inner(
    RemoteAppState& state, MeshNodeSummary node, std::optional<std::string> security_pin,
    std::optional<std::string> self_hosted_relay_id, std::optional<std::string> preferred_official_node_id,
    bool force_reconnect, MeshConnectSeams seams = MeshConnectSeams::system());

/// Connects to the device a peer code (spaces and "-" ignored) or full device id names:
/// a live session when no PIN is typed; else the account cloud's resolve and the smart
/// connect; else the private cloud (its cached peer list, or its directory raced against
/// its room named by the code, the room's error winning); else the LAN. Refuses this
/// device's own code or id without any traffic. Errors: the texts above, the callees'; a
/// code the LAN does not know after a lookup the cloud failed (other than "no such
/// device") is that failure (peer_lookup_failure) and kNotOnTheLanEither.
boost::asio::awaitable<Result<ConnectedHostView>> connect_private_cloud_peer_id_inner(
    RemoteAppState& state, std::string peer_id, std::optional<std::string> security_pin,
    MeshConnectSeams seams = MeshConnectSeams::system());

}  // namespace tavo::app::connect
