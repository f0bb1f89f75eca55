#pragma once
// The controller's sessions with remote hosts once they exist: listing them, ending one by
// hand, cancelling a connect that waits for its PIN, forgetting a host's pinned identity;
// and the small rules the connect, upgrade and stream-quality bodies share (the silent
// upgrade back-off, the throttled UDP re-bind, address texts, presets).
//
// Host ids are trimmed once and the trimmed id is used for every step, so the client
// table, the back-off, the lease and the event always name the same host.
// Clients are disconnected, events raised and sockets re-bound with no lock held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/mcp_engine_slot.hpp"
#include "app/state/session_leases.hpp"
#include "app/state/upgrade_backoff.hpp"
#include "app/state/views.hpp"
#include "base/result.hpp"
#include "proto/records/enums.hpp"

namespace tavo::app {
class AppEvents;
class RemoteAppState;
}
namespace tavo::remote::client {
struct ControllerContext;
class TrpRemoteClient;
}
namespace tavo::remote::vault {
class PinnedHostStore;
}

namespace tavo::app::connect {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kManuallyDisconnectedEvent = "remote-host-manually-disconnected";

/// How the page sees a live session: targets as the client last fetched them, the
/// round-trip time of the handshake.
ConnectedHostView connected_host_view(const remote::client::TrpRemoteClient& client);
/// Direct unless the session runs through a relay: a self-hosted room, else an official one.
TransportPathKind transport_path_kind(const remote::client::TrpRemoteClient& client);

/// Evicts kicked and dropped hosts (raising their events), removes any other client that
/// is no longer connected without an event, forgets the back-off of every host that has
/// no client, and answers the rest sorted by host name (bytes; equal names in table order).
std::vector<ConnectedHostView> list_connected_hosts(RemoteAppState& state, AppEvents& events);

/// Forgets the trimmed host's window streams, back-off, lease and agent binding, removes
/// and disconnects its client, then raises "remote-host-manually-disconnected"
/// {"host_id"}, also when there was no client.
void disconnect_remote_host(RemoteAppState& state, AppEvents& events, std::string_view host_id);

/// Cancels the pending connect authentications matching the attempt or the host (blank
/// counts as absent); whether any matched is not told.
void cancel_pending_connect_auth(remote::client::ControllerContext& controller,
                                 std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id);

/// Removes the trimmed host's pinned key, lease and agent binding and records
/// "host_trust_reset" in the security audit log with the cleared key's fingerprint ("-"
/// when none was pinned). A live session stays. Error: "host_id is required" (blank id).
Result<void> reset_host_trust(const std::filesystem::path& data_dir, SessionLeases& leases, const McpEngineSlot& engines,
                              remote::vault::PinnedHostStore& pinned_hosts, std::string_view host_id);

/// Counts a failed silent upgrade of the host (entry created when missing) and sets the
/// instant before which none is tried again: 8, 20, 45, 120 s after the first four
/// failures, 300 s after every later one.
void record_silent_upgrade_failure(SilentUpgradeBackoff& backoff, std::string_view host_id,
                                   SteadyTime now = std::chrono::steady_clock::now());

/// Whether `entry` allows a re-bind at `now`, recording it when it does. Forced, or the
/// first one: always (the count restarts at 1). Else at least 30 s since the last for a
/// count of 0 or 1, 60 s for 2 and 120 s for more, in whole seconds.
bool take_rebind_turn(SilentUpgradeBackoffState& entry, SteadyTime now, bool force);

/// Unforced while the client's UDP fast path is active: resets the host's re-bind count
/// and stops. Otherwise takes a re-bind turn (entry created when missing) and, when
/// given one, starts the client's re-bind on the session's own executor without waiting
/// for its outcome.
void maybe_rebind_udp_throttled(SilentUpgradeBackoff& backoff, std::string_view host_id,
                                const std::shared_ptr<remote::client::TrpRemoteClient>& client, bool force,
                                SteadyTime now = std::chrono::steady_clock::now());

/// Starts the client's re-bind of its UDP fast path on the session's own executor and
/// returns without waiting for it; nothing when the session has no fast path.
void start_udp_rebind(const std::shared_ptr<remote::client::TrpRemoteClient>& client);

/// Whether "ip:port" (trimmed) is on the private LAN: IPv4 127/8, 10/8, 172.16/12,
/// 192.168/16 and 169.254/16 (never carrier-grade NAT), IPv6 only ::1. A URL, or an
/// address without a port, is not.
bool is_private_lan_endpoint_str(std::string_view endpoint);

/// The page's quality name (trimmed, ASCII case ignored) as a preset and its height cap;
/// a non-zero `max_height` replaces the cap, kept within 720..4320. Unknown names are auto.
std::pair<proto::records::StreamQualityPreset, std::optional<std::uint32_t>> parse_stream_quality_preset_arg(
    std::string_view preset, std::optional<std::uint32_t> max_height);

}  // namespace tavo::app::connect
