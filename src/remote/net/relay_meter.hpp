#pragma once
// Byte meters of relay sessions: the bytes read and written through the WebSocket
// streams of one relay session and role, reported later in the relay traffic receipts.
// Meters live in a registry keyed by base session id and role (the program's is in its
// network caches), so the relay opener, the connect that dials, the UDP relay paths and
// the receipt reporter share one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tavo::remote::net {

struct RelayByteMeter {
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint32_t> active_streams{0};  // metered streams holding this meter
};

/// The registry. Thread-safe; its lock is never held while waiting.
class RelayMeterRegistry {
 public:
  /// At this many entries, creating a meter first prunes idle ones (no active stream,
  /// created 30 s ago or earlier).
  static constexpr std::size_t kPruneAt = 512;
  static constexpr std::chrono::seconds kIdleAge{30};

  std::shared_ptr<RelayByteMeter> get_or_create(std::string_view base_session_id,
                                                std::string_view role);
  /// Null when none is registered.
  std::shared_ptr<RelayByteMeter> lookup(std::string_view base_session_id,
                                         std::string_view role) const;
  void remove(std::string_view base_session_id, std::string_view role);
  std::size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<RelayByteMeter>, std::less<>> meters_;
};

struct RelaySessionRole {
  std::string base_session_id;
  std::string role;  // "controller" or "host"

  friend bool operator==(const RelaySessionRole&, const RelaySessionRole&) = default;
};

/// The meter key parts of a relay URL: the session id after "/v1/relay/" (its lane suffix
/// removed) and the "role" query parameter ("controller" or "host", any letter case).
std::optional<RelaySessionRole> extract_relay_base_session_and_role(std::string_view url);

}  // namespace tavo::remote::net
