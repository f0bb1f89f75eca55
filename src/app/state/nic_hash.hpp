#pragma once
// The fingerprint of this device's LAN addresses: one 64-bit word that changes when the
// device moves to another network, so callers can notice a change cheaply.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavo::app {

/// SipHash-1-3 under the all-zero key of: the address count (64-bit little-endian), then
/// each address's text followed by the byte 0xFF, addresses in ascending byte order. The
/// order given does not matter; 0 becomes 1, so a fingerprint is never 0.
std::uint64_t local_nic_hash_of(std::vector<std::string> addresses);

/// The fingerprint of the addresses the device has now, computed afresh.
std::uint64_t compute_local_nic_hash_uncached();

/// The last fingerprint computed and when, so that frequent readers need not enumerate
/// the interfaces on every call. The app state holds the program's. Any thread.
class NicHashCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFreshFor = std::chrono::milliseconds(1500);

  void store(std::uint64_t hash, Clock::time_point at);
  /// The stored fingerprint while it is younger than kFreshFor at `now`; none before the
  /// first store (0 is never a fingerprint) and once it has aged.
  std::optional<std::uint64_t> fresh_at(Clock::time_point now) const;

  /// The fingerprint computed afresh, stored.
  std::uint64_t refresh();
  /// The stored fingerprint while it is fresh, else refresh().
  std::uint64_t recent();

 private:
  mutable std::mutex lock_;
  std::uint64_t hash_ = 0;
  Clock::time_point at_{};
};

}  // namespace tavo::app
