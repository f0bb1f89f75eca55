#pragma once
// Remembered authorizations of hosts this device controls: after an authorized connect
// the application keeps, for a day, what reaches the host again and the PIN that worked,
// sealed at rest; and a PIN typed while a connect waits for authentication is staged for
// two minutes, sealed, for the lease that connect records. Both tables live in memory
// only. Neither lock is ever held together with the other, nor while sealing or opening.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/cloud_seams.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app {

struct AuthorizedSessionLease {
  std::string host_id;  // trimmed; the key of the lease
  std::string host_name;
  std::string platform;
  std::optional<std::string> addr;  // a direct "host:port", never a relay or WebSocket URL
  std::optional<MeshNodeSummary> mesh_node;
  std::optional<std::string> peer_code;
  std::optional<std::string> host_identity_pubkey_hex;  // verified in the session
  std::optional<std::string> sealed_pin;                 // "enc:v1:" envelope
  std::uint64_t expires_at_ms = 0;                       // expired when <= now

  friend bool operator==(const AuthorizedSessionLease&, const AuthorizedSessionLease&) = default;
};

/// What a recording takes from the connected session.
struct LeaseSession {
  std::string host_id;
  std::string host_name;
  std::string host_platform;
  std::string connect_address;  // "host:port", or a "relay://", "ws://" or "wss://" URL
  std::optional<std::string> verified_host_key;
};

LeaseSession lease_session_of(const remote::client::TrpRemoteClient& client);

/// Milliseconds since the epoch; the leases' clock, replaced in tests.
using NowMs = std::function<std::uint64_t()>;
std::uint64_t wall_clock_ms();

inline constexpr std::uint64_t kSessionLeaseLifetimeMs = 86'400'000;
inline constexpr std::uint64_t kStagedPinLifetimeMs = 120'000;

class SessionLeases {
 public:
  /// PINs are sealed under the master key of `data_dir`.
  explicit SessionLeases(std::filesystem::path data_dir, NowMs now_ms = wall_clock_ms);

  /// Records or refreshes the lease of the session's host (nothing for a blank host id):
  /// 24 hours from now; the PIN given (sealed), else the PIN staged for the host (consumed
  /// even when nothing is recorded past that point); parts not given are kept from the
  /// lease it replaces. Without `addr`, the session's address unless it is a relay or
  /// WebSocket URL; without `peer_code`, the one derived from the host id.
  void record_authorized_session_lease(const LeaseSession& session, std::optional<std::string> addr,
                                       std::optional<MeshNodeSummary> mesh_node,
                                       std::optional<std::string> peer_code, std::optional<std::string_view> pin);
  void record_authorized_session_lease(const remote::client::TrpRemoteClient& client,
                                       std::optional<std::string> addr, std::optional<MeshNodeSummary> mesh_node,
                                       std::optional<std::string> peer_code, std::optional<std::string_view> pin);

  /// A copy of the lease stored under the trimmed key, else of one whose address is the
  /// key (or one `same_address` holds for: it runs under the table's lock and must not
  /// wait) or whose peer code is the key's digits when there are exactly nine. Sweeps
  /// expired leases first.
  std::optional<AuthorizedSessionLease> lookup_authorized_session_lease(
      std::string_view key, const std::function<bool(std::string_view)>& same_address = {});

  /// Forgets the lease of the trimmed host id.
  void remove_authorized_session_lease(std::string_view host_id);

  /// Forgets every lease and every staged PIN.
  void clear_authorized_session_leases();

  /// Stages the trimmed PIN, sealed, for two minutes under "host:" + the trimmed host id
  /// and "attempt:" + the trimmed attempt id (those not blank). Sweeps expired entries.
  void stage_pending_auth_pin(std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id,
                              std::string_view pin);

  /// The lease's PIN in clear text, for a session whose verified host key is
  /// `session_host_key`: none when the lease holds a key and the session's differs (or
  /// the session has none), when there is no sealed PIN, or when it does not open.
  std::optional<std::string> unseal_lease_pin(const AuthorizedSessionLease& lease,
                                              std::optional<std::string_view> session_host_key) const;

  /// Copies of the leases that have not expired, by host id (nothing is swept).
  std::vector<AuthorizedSessionLease> unexpired_leases() const;

  /// The keys of the staged PINs, expired ones included ("host:..." / "attempt:...").
  std::vector<std::string> staged_pin_keys() const;

 private:
  struct StagedPin {
    std::string sealed;
    std::uint64_t expires_at_ms = 0;
  };

  std::optional<std::string> seal(std::string_view pin) const;
  std::optional<std::string> take_staged_pin(const std::string& host_id);

  std::filesystem::path data_dir_;
  NowMs now_ms_;
  mutable std::shared_mutex leases_lock_;
  std::map<std::string, AuthorizedSessionLease> leases_;
  mutable std::mutex pins_lock_;
  std::map<std::string, StagedPin> pending_auth_pins_;
};

}  // namespace tavo::app
