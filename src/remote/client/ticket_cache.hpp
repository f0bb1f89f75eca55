#pragma once
// The controller's memory of the reconnect tickets hosts hand out in their welcome: a
// ticket presented on a later connect (bound to that connection's transcript) lets the
// host admit this controller again without a PIN. Keyed by the address dialled ("ep:")
// and by the host's id ("hid:"), at most 256 entries, usable for 23 h 50 min, pruned at
// 24 h, never written to disk. Tickets are secrets: removed entries are wiped.

#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavo::remote::client {

class ReconnectTicketCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::chrono::seconds kUsableFor{85'800};
  static constexpr std::chrono::seconds kKeptFor{86'400};

  ReconnectTicketCache() = default;
  ~ReconnectTicketCache();
  ReconnectTicketCache(const ReconnectTicketCache&) = delete;
  ReconnectTicketCache& operator=(const ReconnectTicketCache&) = delete;

  /// The ticket under `key` when it was stored less than kUsableFor before `now`. An older
  /// entry stays until a store prunes it.
  std::optional<std::string> lookup(std::string_view key, Clock::time_point now = Clock::now()) const;

  /// Stores a welcome's ticket under "ep:" + trimmed address (not for relayed sessions,
  /// nor for an empty address or one containing "?") and "hid:" + trimmed host id (when
  /// not empty), after pruning entries kKeptFor old. A blank ticket stores nothing.
  void store(std::string_view ticket, std::string_view address, std::string_view host_id,
             bool via_relay, Clock::time_point now = Clock::now());

  /// Removes "ep:" + trimmed address and "hid:" + trimmed host id (each when not empty).
  void clear(std::string_view address, std::string_view host_id);

  std::size_t size() const;

 private:
  struct Entry {
    std::string ticket;
    Clock::time_point stored_at;
  };
  // Replaces an existing key without eviction; otherwise evicts the oldest entries down
  // to kMaxEntries - 1 first. Called with the lock held for writing.
  void insert_bounded(std::string key, Entry entry);
  void erase_wiped(std::unordered_map<std::string, Entry>::iterator it);

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Entry> map_;
};

/// "ep:" + trimmed address, or nothing for an address the cache never keys on (empty,
/// containing "?"). Relayed sessions do not use it either; the caller checks that.
std::optional<std::string> endpoint_ticket_key(std::string_view address);
/// "hid:" + trimmed host id, or nothing for a blank id.
std::optional<std::string> host_ticket_key(std::string_view host_id);

}  // namespace tavo::remote::client
