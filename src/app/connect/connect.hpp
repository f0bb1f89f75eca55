#pragma once
// Connecting to a host by address, answering a connect that waits for its PIN, and the
// quiet moves of a live session to a better path.
//
// A typed or saved PIN is held as a SecretText, so every copy is wiped on every path; it
// never reaches a result or the diagnostic log. A PIN goes to one host only: a connect's
// own PIN to the address typed, a bookmark's PIN only to that bookmark's host (the connect
// names the host id it expects, and a host stating another is refused).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/connect/adopt.hpp"
#include "app/connect/host_address.hpp"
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

/// Connects to `addr` as read_host_address reads it (its refusal otherwise, nothing dialled),
/// or joins the live session already connected to exactly that address: that answer has
/// `joined_live_session` set, since no PIN was checked, and with `remember` the bookmark
/// is saved without the typed PIN (keeping one saved for the host before). Refuses this
/// device itself and a host whose key differs from the one a bookmark of the address (else
/// of the host id) pinned; on success records the lease, clears the host's back-off,
/// stores the client (disconnecting the one it replaces) and, with `remember`, saves the
/// bookmark with the PIN the host accepted. A failure leaves the state as it was.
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

/// One connect by address, whoever asks: the page, a launch link, an agent (who it is and
/// what it may do are `as`).
struct AddressDial {
  /// As typed, saved or handed over; read_host_address reads it.
  std::string typed;
  /// The host id the host must state (a bookmark's, a lease's, a link's); none: any host.
  std::optional<std::string> expected_host_id;
  /// The credential (typed, one-time, a lease's or a bookmark's), wiped either way.
  std::optional<remote::client::SecretText> pin;
  /// Whether the account's lease goes with the connect: never to an address a link chose.
  bool with_account_lease = true;
  /// Whether the session's lease keeps the PIN (a launch link's connect records none).
  bool lease_keeps_pin = true;
  /// A bound on reaching the host, up to its first answer; none: the connect's own bounds.
  std::optional<std::chrono::milliseconds> reach_limit;
  /// The host's connect lock (lock_host), let go once the host answered.
  std::optional<AsyncLock::Guard> lock;
};

/// The text a connect fails with when `reach_limit` runs out before the host answered.
inline constexpr std::string_view kReachTimedOut = "CONNECT_TIMEOUT: the host did not answer in time";

/// Connects to `dial.typed` as read_host_address reads it (its refusal otherwise, nothing
/// dialled), or joins the live session at that address (of the expected host): `joined`
/// set, no credential checked. Tells the host who this controller is (the account's lease
/// and its user id, else the private node's scope), expects the host id given, waits for
/// a credential or approval as the connect does (the page's prompt; an agent attempt never
/// waits, run_events.hpp), then adopts the session as `as` (adopt.hpp): the key it must
/// present is `as.pinned_key`, else the one a bookmark of the address, else of the host
/// id, pinned. The connect's and the adoption's errors unchanged; kReachTimedOut.
boost::asio::awaitable<Result<Connected>> connect_address(RemoteAppState& state, const ConnectAs& as,
                                                          AddressDial dial);

}  // namespace tavo::app::connect
