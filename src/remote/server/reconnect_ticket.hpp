#pragma once
// Reconnect tickets: a controller that was admitted may come back within a day without a
// PIN or approval. A ticket is "{expiry}.{mac}": the expiry in Unix seconds and an
// HMAC-SHA-256, under a key that lives only in this process's memory, over the reconnect
// epoch, the host id, the controller's account id and public key and the expiry. It is
// presented only as "{ticket}:{proof}", the proof binding the ticket to the new
// connection's transcript, so a ticket seen on the wire cannot be replayed elsewhere.
// Raising the reconnect epoch (PIN change, trust changes, disconnect all) kills every
// ticket issued before; so does restarting the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/e2ee/handshake.hpp"

namespace tavo::remote::server {

inline constexpr std::uint64_t kReconnectTicketLifetimeSecs = 86'400;

/// The process-wide reconnect epoch (starts at 1).
std::uint64_t host_reconnect_epoch();
/// Adds 1: every ticket issued so far stops verifying.
void advance_host_reconnect_epoch();

/// Unix seconds now; none when the clock reads before the epoch.
std::optional<std::uint64_t> unix_now_secs();

/// A new ticket for the controller, expiring `kReconnectTicketLifetimeSecs` after
/// `unix_now` (saturating; 86,400 when the clock could not be read). None only when the
/// process cannot make its ticket key (no secure randomness).
std::optional<std::string> issue_host_reconnect_ticket(std::string_view host_id,
                                                       std::optional<std::string_view> account_id,
                                                       std::optional<std::string_view> pubkey_hex,
                                                       std::optional<std::uint64_t> unix_now);

/// Whether `presentation` ("{ticket}:{proof}") is a ticket of this process for exactly
/// this host, account id (or none) and public key, unexpired at `unix_now` (valid during
/// its expiry second), issued under the current epoch and bound to `transcript_id`.
/// Without a readable clock (`unix_now` none) every ticket is refused. Malformed input is
/// false, never an error.
bool verify_host_reconnect_ticket(std::string_view host_id,
                                  std::optional<std::string_view> account_id,
                                  std::optional<std::string_view> pubkey_hex,
                                  std::optional<std::string_view> presentation,
                                  const std::optional<e2ee::TranscriptId>& transcript_id,
                                  std::optional<std::uint64_t> unix_now);

}  // namespace tavo::remote::server
