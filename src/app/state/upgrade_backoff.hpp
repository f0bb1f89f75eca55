#pragma once
// The silent transport upgrades of each connected host and the re-binds of its UDP fast
// path: when the next upgrade may be tried and how re-binds are spaced. The table keys on
// the trimmed host id and keeps its lock inside; the rules that change an entry stay with
// the commands (host_sessions.hpp) and run under that lock through `update`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::app {

/// Silent transport upgrades of one host and the re-binds of its UDP fast path, on the
/// monotonic clock.
struct SilentUpgradeBackoffState {
  /// No silent upgrade of the host is tried before this instant.
  std::chrono::steady_clock::time_point not_before{};
  /// The last re-bind of the fast path; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_rebind;
  std::uint32_t failure_count = 0;
  std::uint32_t rebind_count = 0;

  friend bool operator==(const SilentUpgradeBackoffState&, const SilentUpgradeBackoffState&) = default;
};

class SilentUpgradeBackoff {
 public:
  using Time = std::chrono::steady_clock::time_point;

  /// Runs `change` on the host's entry under the table's lock, the entry made as of `now`
  /// (no upgrade before it) when there was none.
  void update(std::string_view host_id, Time now, const std::function<void(SilentUpgradeBackoffState&)>& change);
  /// Runs `change` on the host's entry only when there is one.
  void update_existing(std::string_view host_id, const std::function<void(SilentUpgradeBackoffState&)>& change);
  /// A copy of the host's entry, if any.
  std::optional<SilentUpgradeBackoffState> get(std::string_view host_id) const;
  /// Replaces the host's entry.
  void put(std::string_view host_id, SilentUpgradeBackoffState entry);
  /// Forgets the host (nothing for a blank id).
  void clear(std::string_view host_id);
  void clear_all();
  /// Forgets every host `keep` does not keep.
  void keep_only(const std::function<bool(const std::string&)>& keep);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SilentUpgradeBackoffState> table_;
};

}  // namespace tavo::app
