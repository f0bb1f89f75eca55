#pragma once
// The snapshot tokens of the MCP engine. Every image an agent receives is registered under
// a token "snap_{n}_{12 hex}" whose record says which host, target and epoch it shows, how
// large the image and the monitor were, which monitor rectangle the image covers and the
// image's perceptual hash. Input bound to a token is aimed through that record and refused
// (or the token renewed) when the screen may have changed.
//
// The store keeps at most 64 records in insertion order. A record is fresh for 30,000 ms
// after issue or renewal (its idle age is the larger of the monotonic and the wall-clock
// measure), then usable only after a re-verification, and never more than 300 s after its
// issue. One lock, held for one scan of at most 64 records; records leave as copies.
//
// Beside the store: the token counter (1 first) and the monitor size of the last capture of
// every (host, target); a capture that sees a new size raises the host's epoch while it
// holds that table's lock (monitor sizes first, then the engine's sessions).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/records/targets.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core {

using proto::records::CropRect;
using SnapshotClock = std::chrono::steady_clock;

inline constexpr std::size_t kSnapshotStoreCapacity = 64;
inline constexpr std::uint64_t kSnapshotFastWindowMs = 30'000;
inline constexpr std::uint64_t kSnapshotIdleCeilingMs = 300'000;
inline constexpr auto kSnapshotIssueCeiling = std::chrono::seconds(300);

struct SnapshotMeta {
  std::string token;
  std::string host_id;
  std::string target_id;
  std::uint64_t epoch = 0;
  SnapshotClock::time_point issued_at{};
  SnapshotClock::time_point refreshed_at{};
  std::uint64_t refreshed_epoch_ms = 0;
  std::uint32_t snapshot_width = 0;
  std::uint32_t snapshot_height = 0;
  /// The monitor-pixel rectangle the image shows (the whole monitor when not cropped).
  CropRect crop_rect;
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  std::uint32_t frame_seq = 0;
  /// The target's refresh rate, at least 30.
  std::uint32_t refresh_rate = 30;
  /// The current hash (a renewal replaces it with the verifying frame's).
  std::optional<std::uint64_t> dhash64;
  /// The hash at issue; never changes.
  std::optional<std::uint64_t> issued_dhash64;

  /// The larger of the monotonic time since `refreshed_at` and `now_ms` minus
  /// `refreshed_epoch_ms` (0 when the clock went back), in ms.
  std::uint64_t age_ms(SnapshotClock::time_point now, std::uint64_t now_ms) const;
  /// More than 300 s since issue, or an idle age above 300,000 ms.
  bool is_hard_expired(SnapshotClock::time_point now, std::uint64_t now_ms) const;
  /// Whether `crop_rect` is the whole monitor.
  bool covers_whole_monitor() const;
};

/// The clocks of the store; tests replace them. None: the steady clock and the system
/// clock (milliseconds since the Unix epoch, 0 before it).
struct McpSnapshotClocks {
  std::function<SnapshotClock::time_point()> monotonic;
  std::function<std::uint64_t()> wall_ms;
};

/// A looked-up record and whether it must be re-verified before use.
struct SnapshotLookup {
  SnapshotMeta meta;
  bool needs_renewal = false;
};

/// The live stream's newest frame age and its 95th-percentile frame interval, in ms.
using LiveFrameStats = std::pair<std::uint64_t, std::uint64_t>;

/// Three times the p95 frame interval, within 1,000..5,000 ms.
std::uint64_t frame_freshness_threshold_ms(std::uint64_t p95_ms);

class McpSnapshotStore {
 public:
  explicit McpSnapshotStore(McpSnapshotClocks clocks = {});

  SnapshotClock::time_point now() const;
  std::uint64_t now_ms() const;

  /// Drops expired records and any of the same token, then the oldest at 64, and appends.
  void insert(SnapshotMeta meta);
  /// The record of exactly this token (trimmed), host, target and epoch; a plain read.
  std::optional<SnapshotMeta> get_by_token(std::string_view token, std::string_view host_id,
                                           std::string_view target_id, std::uint64_t epoch);
  /// Marks the record re-verified now (its hash replaced when one is given); none when it
  /// is gone or past 300 s since issue. No pruning.
  std::optional<SnapshotMeta> renew_in_place(std::string_view token, std::string_view host_id,
                                             std::string_view target_id, std::uint64_t epoch,
                                             std::optional<std::uint64_t> new_dhash64);
  /// The check before a token is used, first failure wins: SNAPSHOT_TOKEN_EXPIRED (past the
  /// issue ceiling; before pruning), SNAPSHOT_TOKEN_UNKNOWN, SNAPSHOT_TARGET_MISMATCH,
  /// SNAPSHOT_EPOCH_CHANGED, FRAME_STALE (retryable; only with `frame`), then fresh within
  /// 30,000 ms idle, else SNAPSHOT_TOKEN_EXPIRED when it cannot be renewed (idle above
  /// 300,000 ms or no hash), else needs renewal.
  McpResult<SnapshotLookup> lookup_for_elastic_validation(std::string_view token, std::string_view host_id,
                                                          std::string_view target_id, std::uint64_t epoch,
                                                          std::uint64_t now_ms,
                                                          std::optional<LiveFrameStats> frame);
  /// Forgets every record (the account signed out).
  void clear();
  std::size_t size() const;

 private:
  void prune_locked(SnapshotClock::time_point now, std::uint64_t now_ms);

  McpSnapshotClocks clocks_;
  mutable std::mutex mu_;
  std::deque<SnapshotMeta> records_;
};

/// The engine's snapshot state: the store, the token counter and the sizes of each target
/// as its last capture and its host's target list gave them.
class McpSnapshots {
 public:
  explicit McpSnapshots(McpSnapshotClocks clocks = {}) : store(std::move(clocks)) {}

  McpSnapshotStore store;

  /// The next token: "snap_{n}_{first 12 hex digits of a random UUID}", n from 1.
  std::string next_token();
  /// The monitor size of the last capture of (host, target), if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> captured_monitor_size(std::string_view host_id,
                                                                               std::string_view target_id);
  /// Records the size of a capture; when it differs from the one recorded, runs
  /// `raise_epoch` while the table's lock is held, unless the host's target list told this
  /// size already (one change of the display raises the epoch once).
  void remember_monitor_size(std::string_view host_id, std::string_view target_id,
                             std::pair<std::uint32_t, std::uint32_t> size, const std::function<void()>& raise_epoch);
  /// The same for the size the host's target list gives the target.
  void remember_listed_size(std::string_view host_id, std::string_view target_id,
                            std::pair<std::uint32_t, std::uint32_t> size, const std::function<void()>& raise_epoch);
  /// Forgets the records and the sizes; the counter runs on.
  void clear();

 private:
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  struct SeenSizes {
    std::optional<Size> captured, listed;
  };
  void remember_size(std::string_view host_id, std::string_view target_id, Size size,
                     std::optional<Size> SeenSizes::*mine, std::optional<Size> SeenSizes::*other,
                     const std::function<void()>& raise_epoch);

  std::atomic<std::uint64_t> seq_{1};
  std::mutex sizes_mu_;
  std::map<std::pair<std::string, std::string>, SeenSizes, std::less<>> sizes_;
};

}  // namespace tavo::remote::mcp_core
