#pragma once
// Connecting to a host by address, answering a connect that waits for its PIN, and the
// quiet moves of a live session to a better path.
//
// A typed or saved PIN is held as a SecretText, so every copy is wiped on every path; it
// never reaches a result or the diagnostic log. A PIN goes to one host only: a connect's
// own PIN to the address typed, a bookmark's PIN only to that bookmark's host (the connect
// names the host id it expects, and a host stating another is refused).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state/cloud_seams.hpp"
#include "app/state/views.hpp"
#include "base/result.hpp"
#include "remote/client/secret_text.hpp"

namespace tavo::app {
class RemoteAppState;
}
namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app::connect {

inline constexpr std::uint16_t kDefaultHostPort = 17582;
inline constexpr std::string_view kSelfConnectionRefused = "不能远程连接本机自身（已自动拦截自连死循环）";
inline constexpr std::string_view kRelayMoveRefused = "系统优先使用 P2P 直连通道，不支持手动强制切换至官方中继";
inline constexpr std::string_view kDirectRelayMoveRefused = "当前已建立 P2P 高速直连通道，系统禁止手动切换至官方中继";

/// Connects to `addr` (default port 17582), or answers the live session already connected
/// to exactly that address. Refuses this device itself and a host whose key differs from
/// the one a bookmark of the address (else of the host id) pinned; on success records the
/// lease, clears the host's back-off, stores the client (disconnecting the one it
/// replaces) and, with `remember`, saves the bookmark. A failure leaves the state as it was.
boost::asio::awaitable<Result<ConnectedHostView>> connect_remote_host_inner(RemoteAppState& state, std::string addr,
                                                                           std::optional<std::string> security_pin,
                                                                           bool remember);

/// Stages the PIN, then hands it to the pending connect of exactly this attempt, else of
/// this host (never to another one), and waits for its verdict. Errors as
/// remote::client::submit_pending_auth.
boost::asio::awaitable<Result<void>> submit_pending_connect_auth(RemoteAppState& state,
                                                                 std::optional<std::string> attempt_id,
                                                                 std::optional<std::string> host_id,
                                                                 std::string security_pin,
                                                                 std::optional<bool> trust_device);

/// Replaces the host's live session with a better one when one is found, and answers its
/// view; none whenever nothing changed. Only tries the host's locks; never fails.
boost::asio::awaitable<std::optional<ConnectedHostView>> try_silent_upgrade_connection_inner(
    RemoteAppState& state, std::string host_id, std::optional<std::string> security_pin, bool force_safe_relay,
    bool nic_changed);

/// The LAN half of the upgrade, once the host answered the LAN probe at `lan_addr`:
/// connects there (0.65 s) expecting `host_key`, and swaps the new session in only when
/// it presents the old session's host key (and the bookmark's pinned one, if any) and
/// the old session is still the stored, connected one; otherwise the new session is
/// closed, the UDP fast path re-bound and none answered.
boost::asio::awaitable<std::optional<ConnectedHostView>> upgrade_to_lan_address(
    RemoteAppState& state, std::string host_key, std::shared_ptr<remote::client::TrpRemoteClient> old_session,
    std::string lan_addr, std::optional<remote::client::SecretText> pin);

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

/// Stores `client` under its host id; a different client stored there before is closed
/// (left open it would hold the host's seat with nothing able to use or end it).
void register_client(RemoteAppState& state, const std::shared_ptr<remote::client::TrpRemoteClient>& client);

/// The typed PIN trimmed into a secret (blank: none); the argument itself is wiped.
std::optional<remote::client::SecretText> take_typed_pin(std::optional<std::string>& typed);

/// What the lease of a newly adopted session records besides the session itself.
struct AdoptedSessionFacts {
  TransportPathKind kind = TransportPathKind::DirectP2p;
  std::optional<std::string> lan_addr;
  std::optional<MeshNodeSummary> mesh_node;
  std::optional<std::string> peer_code;
};

/// Takes a new session in: a session of this device itself is closed and refused
/// (kSelfConnectionRefused); otherwise its view (with `facts.kind`), the lease recorded
/// with `pin`, the host's back-off cleared and the client stored (closing the one it
/// replaces). `pin` is wiped either way.
Result<ConnectedHostView> adopt_new_session(RemoteAppState& state,
                                            const std::shared_ptr<remote::client::TrpRemoteClient>& client,
                                            AdoptedSessionFacts facts, std::optional<remote::client::SecretText> pin);

}  // namespace tavo::app::connect
