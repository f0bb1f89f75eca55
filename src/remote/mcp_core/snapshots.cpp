// The snapshot store: records in insertion order under one lock, pruned on the operations
// that read the clock, never held across anything but one scan.

#include "remote/mcp_core/snapshots.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace tavo::remote::mcp_core {
namespace {

// Keeps the records behind snapshot tokens and decides whether a token may still be used. A record
// enters through insert, is judged by lookup_for_elastic_validation and, when that asks for a
// renewal, is marked fresh again by renew_in_place. Idle age comes from two clocks, while the
// issue time bounds the whole life whatever the renewals do. Records and monitor sizes sit behind
// separate locks; a changed size runs a callback for the host's epoch, and a lookup made with a
// new epoch refuses the records of the old one.
std::uint64_t whole_ms(SnapshotClock::duration d) {
  if (d <= SnapshotClock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The last argument is false for each refusal made here; only FRAME_STALE passes retryable as
// true.
McpStructuredError token_refusal(std::string code, std::string message, bool retryable = false) {
  return McpStructuredError::make(std::move(code), std::move(message), retryable, false);
}

constexpr std::string_view kPastCeiling =
    "snapshot_token exceeded 300s hard lifetime ceiling; call tavo_screen_capture for a fresh view";

}  // namespace

// Taking the larger measure covers a steady clock that stands still while the machine sleeps, and
// a wall clock that was set back. With 2,000 ms on the steady clock and 40,000 ms on the wall
// clock, the age is 40,000.
std::uint64_t SnapshotMeta::age_ms(SnapshotClock::time_point now, std::uint64_t now_ms) const {
  const std::uint64_t wall = now_ms > refreshed_epoch_ms ? now_ms - refreshed_epoch_ms : 0;
  return std::max(whole_ms(now - refreshed_at), wall);
}

// Both limits are inclusive: exactly 300 s is still alive. The first test uses issued_at, which a
// renewal leaves alone, so renewing cannot stretch a record's life.
bool SnapshotMeta::is_hard_expired(SnapshotClock::time_point now, std::uint64_t now_ms) const {
  return now - issued_at > kSnapshotIssueCeiling || age_ms(now, now_ms) > kSnapshotIdleCeilingMs;
}

bool SnapshotMeta::covers_whole_monitor() const {
  return crop_rect.x == 0 && crop_rect.y == 0 && crop_rect.width >= monitor_width &&
         crop_rect.height >= monitor_height;
}

// A p95 of 100 ms gives 300 and is lifted to 1,000; 500 gives 1,500; 2,000 gives 6,000 and is cut
// to 5,000.
std::uint64_t frame_freshness_threshold_ms(std::uint64_t p95_ms) {
  constexpr std::uint64_t kMin = 1'000;
  constexpr std::uint64_t kMax = 5'000;
  // Tested before multiplying, because a product that wrapped round could come out small and pass
  // for a short threshold.
  if (p95_ms > std::numeric_limits<std::uint64_t>::max() / 3) return kMax;
  return std::clamp<std::uint64_t>(p95_ms * 3, kMin, kMax);
}

McpSnapshotStore::McpSnapshotStore(McpSnapshotClocks clocks) : clocks_(std::move(clocks)) {}

SnapshotClock::time_point McpSnapshotStore::now() const {
  return clocks_.monotonic ? clocks_.monotonic() : SnapshotClock::now();
}

// An empty function selects the system clock, whose negative values become 0 because the result is
// unsigned.
std::uint64_t McpSnapshotStore::now_ms() const {
  if (clocks_.wall_ms) return clocks_.wall_ms();
  const auto ms = now_epoch_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The caller must hold mu_, since this erases from records_ and takes no lock itself.
void McpSnapshotStore::prune_locked(SnapshotClock::time_point now, std::uint64_t now_ms) {
  std::erase_if(records_, [&](const SnapshotMeta& m) { return m.is_hard_expired(now, now_ms); });
}

void McpSnapshotStore::insert(SnapshotMeta meta) {
  // Both clocks are read before the lock, so a replaced clock function does not run while mu_ is
  // held.
  const auto t = now();
  const auto ms = now_ms();
  std::lock_guard lock(mu_);
  std::erase_if(records_,
                [&](const SnapshotMeta& m) { return m.token == meta.token || m.is_hard_expired(t, ms); });
  // Expired records are gone by now, so a live one is dropped only when 64 remain. The front is
  // the oldest insertion; a renewal does not move a record back in the queue.
  if (records_.size() >= kSnapshotStoreCapacity) records_.pop_front();
  records_.push_back(std::move(meta));
}

std::optional<SnapshotMeta> McpSnapshotStore::get_by_token(std::string_view token, std::string_view host_id,
                                                           std::string_view target_id, std::uint64_t epoch) {
  const auto t = now();
  const auto ms = now_ms();
  token = trim_white_space(token);
  std::lock_guard lock(mu_);
  // Pruning comes before the scan, so an expired record cannot be returned.
  prune_locked(t, ms);
  for (const auto& m : records_) {
    if (m.token == token && m.host_id == host_id && m.target_id == target_id && m.epoch == epoch) return m;
  }
  return std::nullopt;
}

std::optional<SnapshotMeta> McpSnapshotStore::renew_in_place(std::string_view token, std::string_view host_id,
                                                             std::string_view target_id, std::uint64_t epoch,
                                                             std::optional<std::uint64_t> new_dhash64) {
  token = trim_white_space(token);
  const auto t = now();
  const auto ms = now_ms();
  std::lock_guard lock(mu_);
  for (auto& m : records_) {
    if (m.token != token || m.host_id != host_id || m.target_id != target_id || m.epoch != epoch) continue;
    // Needed here because this method does not prune: a record past the ceiling may still be in
    // the queue.
    if (t - m.issued_at > kSnapshotIssueCeiling) return std::nullopt;
    // Both refresh times move together, since age_ms takes the larger of the two ages. issued_at
    // and issued_dhash64 stay as they were.
    m.refreshed_at = t;
    m.refreshed_epoch_ms = ms;
    if (new_dhash64) m.dhash64 = new_dhash64;
    return m;
  }
  return std::nullopt;
}

McpResult<SnapshotLookup> McpSnapshotStore::lookup_for_elastic_validation(std::string_view token,
                                                                          std::string_view host_id,
                                                                          std::string_view target_id,
                                                                          std::uint64_t epoch, std::uint64_t now_ms,
                                                                          std::optional<LiveFrameStats> frame) {
  token = trim_white_space(token);
  // The steady time comes from the store's clock and the wall time from the caller. The same pair
  // serves for pruning and for the age below.
  const auto t = now();
  SnapshotMeta meta;
  {
    std::lock_guard lock(mu_);
    // Past the issue ceiling is reported as such, once: pruning then forgets the record.
    const bool past_ceiling = std::ranges::any_of(
        records_, [&](const SnapshotMeta& m) { return m.token == token && t - m.issued_at > kSnapshotIssueCeiling; });
    prune_locked(t, now_ms);
    if (past_ceiling) return std::unexpected(token_refusal("SNAPSHOT_TOKEN_EXPIRED", std::string(kPastCeiling)));
    // Searched by token alone, so that a wrong host, target or epoch gets its own error instead of
    // an unknown token.
    const auto found = std::ranges::find(records_, token, &SnapshotMeta::token);
    if (found == records_.end()) {
      return std::unexpected(token_refusal("SNAPSHOT_TOKEN_UNKNOWN",
                                     "snapshot_token is unknown or expired (> 300s); call tavo_screen_capture first"));
    }
    // Copied out under the lock; the checks below then work on the copy while other threads may
    // change the store.
    meta = *found;
  }
  if (meta.host_id != host_id || meta.target_id != target_id) {
    return std::unexpected(
        token_refusal("SNAPSHOT_TARGET_MISMATCH", "snapshot_token belongs to a different host_id or target_id"));
  }
  if (meta.epoch != epoch) {
    return std::unexpected(token_refusal(
        "SNAPSHOT_EPOCH_CHANGED",
        "display resolution or session epoch changed since snapshot was captured; re-capture screen"));
  }
  if (frame) {
    // A p95 of 400 ms gives a threshold of 1,200: a frame aged 1,200 ms passes and one aged 1,201
    // ms is refused.
    const auto threshold = frame_freshness_threshold_ms(frame->second);
    if (frame->first > threshold) {
      return std::unexpected(token_refusal("FRAME_STALE",
                                     "live stream frame age " + std::to_string(frame->first) +
                                         "ms exceeds adaptive freshness threshold " + std::to_string(threshold) +
                                         "ms; re-capture first",
                                     true));
    }
  }
  const auto age = meta.age_ms(t, now_ms);
  if (age <= kSnapshotFastWindowMs) return SnapshotLookup{std::move(meta), false};
  // Either hash is enough for a renewal. A record with neither has nothing to compare a new frame
  // with, so it ends after the 30,000 ms window.
  if (age > kSnapshotIdleCeilingMs || (!meta.dhash64 && !meta.issued_dhash64)) {
    return std::unexpected(token_refusal(
        "SNAPSHOT_TOKEN_EXPIRED",
        "snapshot_token exceeded TTL and cannot be perceptually renewed; call tavo_screen_capture for a fresh view"));
  }
  return SnapshotLookup{std::move(meta), true};
}

void McpSnapshotStore::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

std::size_t McpSnapshotStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::string McpSnapshots::next_token() {
  // fetch_add returns the value before the addition, so the first token gets 1. Relaxed order is
  // enough, as only the number has to be unique.
  const std::uint64_t n = seq_.fetch_add(1, std::memory_order_relaxed);
  return "snap_" + std::to_string(n) + "_" + uuid_simple(random_uuid_v4()).substr(0, 12);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> McpSnapshots::captured_monitor_size(
    std::string_view host_id, std::string_view target_id) {
  std::lock_guard lock(sizes_mu_);
  const auto found = sizes_.find(std::pair(std::string(host_id), std::string(target_id)));
  if (found == sizes_.end()) return std::nullopt;
  // Still empty when only the target list has reported a size for this pair.
  return found->second.captured;
}

void McpSnapshots::remember_monitor_size(std::string_view host_id, std::string_view target_id,
                                         std::pair<std::uint32_t, std::uint32_t> size,
                                         const std::function<void()>& raise_epoch) {
  remember_size(host_id, target_id, size, &SeenSizes::captured, &SeenSizes::listed, raise_epoch);
}

void McpSnapshots::remember_listed_size(std::string_view host_id, std::string_view target_id,
                                        std::pair<std::uint32_t, std::uint32_t> size,
                                        const std::function<void()>& raise_epoch) {
  remember_size(host_id, target_id, size, &SeenSizes::listed, &SeenSizes::captured, raise_epoch);
}

// Suppose both sources hold 1920x1080 and a capture reports 2560x1440: it differs from both, so
// the epoch is raised. When the list then reports 2560x1440, it equals the captured size and
// returns early. The callback runs under sizes_mu_, which is not recursive, so it must not call
// back into the size methods.
void McpSnapshots::remember_size(std::string_view host_id, std::string_view target_id, Size size,
                                 std::optional<Size> SeenSizes::*mine, std::optional<Size> SeenSizes::*other,
                                 const std::function<void()>& raise_epoch) {
  std::lock_guard lock(sizes_mu_);
  SeenSizes& seen = sizes_[std::pair(std::string(host_id), std::string(target_id))];
  // The new size is stored before the test, so it is kept on the early return too.
  const std::optional<Size> before = std::exchange(seen.*mine, size);
  // The first size seen, or the one of before, changes nothing; a size the other source
  // gave already was a change that raised the epoch then.
  if (!before || *before == size || seen.*other == size) return;
  raise_epoch();  // sizes first, then the engine's sessions
}

// The two locks are taken one after the other, not nested. The next size seen for a target counts
// as its first and raises no epoch.
void McpSnapshots::clear() {
  store.clear();
  std::lock_guard lock(sizes_mu_);
  sizes_.clear();
}

}  // namespace tavo::remote::mcp_core
