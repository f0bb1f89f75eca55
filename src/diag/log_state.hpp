#pragma once
// The diagnostic log's process-wide state, shared by the log and its snapshot. Internal.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diag/diag_log.hpp"

namespace tavo::diag::detail {

inline constexpr std::size_t kRecentCapacity = 320;
inline constexpr std::size_t kAlertCapacity = 80;
inline constexpr std::uint64_t kRotateBytes = 0x60000;  // 384 KiB
inline constexpr std::string_view kCurrentFileName = "tavo-diag.log";
inline constexpr std::string_view kPreviousFileName = "tavo-diag.1.log";

/// A fixed-capacity ring of lines, oldest first. Slots are reused, so a full ring takes
/// new lines without allocating once their length has been seen.
class LineRing {
 public:
  explicit LineRing(std::size_t capacity) : capacity_(capacity) {}

  void push(DiagLevel level, std::string_view line);
  void clear() { head_ = size_ = 0; }
  std::size_t size() const { return size_; }
  /// The i-th line, oldest first.
  const std::string& line(std::size_t i) const { return slots_[(head_ + i) % capacity_].line; }
  DiagLevel level(std::size_t i) const { return slots_[(head_ + i) % capacity_].level; }

 private:
  struct Slot {
    DiagLevel level = DiagLevel::info;
    std::string line;
  };
  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct RepeatStreak {
  std::string target;
  std::string text;
  std::chrono::steady_clock::time_point start;
  std::uint32_t repeats = 0;
  DiagLevel level = DiagLevel::info;
};

struct DiagInner {
  DiagInner(std::string_view product, std::string_view version,
            const std::filesystem::path& data_dir);
  ~DiagInner();
  DiagInner(const DiagInner&) = delete;
  DiagInner& operator=(const DiagInner&) = delete;

  std::string product;
  std::string version;
  std::filesystem::path data_dir;
  std::filesystem::path diag_dir;
  LineRing recent{kRecentCapacity};
  LineRing alerts{kAlertCapacity};
  std::optional<RepeatStreak> streak;
  std::uint64_t line_counter = 0;

  // The current file stays open between lines; its size is tracked as lines are written.
  std::string current_path;
  std::string previous_path;
  int fd = -1;
  std::uint64_t file_size = 0;
  std::string pending;  // lines (each with its line feed) not yet written to the file
  std::string scratch;  // the line being built
  // The time stamp's text up to the second ("2025-03-01T09:05:07") and its zone ("+08:00"),
  // for the second last formatted.
  std::int64_t stamp_second = INT64_MIN;
  std::string stamp_head;
  std::string stamp_zone;
};

struct GcRequest {
  std::filesystem::path data_dir;
  std::filesystem::path diag_dir;
};

struct DiagState {
  std::mutex mutex;
  std::condition_variable wake_writer;  // pending lines, or a clean-up to run
  std::optional<GcRequest> gc_request;
  bool writer_running = false;
  bool stop_writer = false;  // the program ends: the writer flushes and returns
  std::thread writer;
  std::unique_ptr<DiagInner> inner;  // null until the log starts
  // Set when a step under the lock failed half-way (an exception escaped it). The state
  // may be inconsistent then, so from that point on entries are dropped.
  bool poisoned = false;
  std::atomic<bool> initialised{false};
};

/// The one state of the process; never destroyed.
DiagState& diag_state();

/// Runs `step(inner)` under the log's lock, unless the log has not started or its lock is
/// poisoned. An exception escaping `step` poisons the lock. Returns whether `step` ran.
template <class Step>
bool with_locked_log(Step&& step) {
  DiagState& state = diag_state();
  if (!state.initialised.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(state.mutex);
  if (state.poisoned || !state.inner) return false;
  try {
    step(*state.inner);
    return true;
  } catch (...) {
    state.poisoned = true;
    return false;
  }
}

/// Writes a pending repeat-count line and clears the streak. Lock held.
void flush_dedup_streak(DiagInner& inner);

/// Writes the pending lines now (for tests, which read the files).
void flush_diagnostic_log_for_testing();

/// Forgets the state, as if the log had never started (for tests).
void reset_diag_state_for_testing();

}  // namespace tavo::diag::detail
