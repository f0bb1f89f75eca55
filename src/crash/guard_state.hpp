#pragma once
// The crash guard's process-wide state, shared by the guard, its hooks and the pending
// reports. Internal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crash/records.hpp"
#include "json/writer.hpp"

namespace tavo::crash::detail {

/// Lengths, in characters, of the texts of a crash record.
inline constexpr std::size_t kMaxSummaryChars = 1024;
inline constexpr std::size_t kMaxBacktraceChars = 8000;

struct GuardState {
  std::string product;
  std::string app_version;
  std::filesystem::path guard_dir;
  std::chrono::steady_clock::time_point start;
  std::uint64_t started_at_ms = 0;
  std::uint32_t pid = 0;

  std::mutex ring_mutex;
  bool ring_poisoned = false;  // an update of the ring failed half-way; breadcrumbs stop
  std::deque<std::string> ring;

  // Marker rewrites take turns and copy the ring inside their turn, so the file always
  // ends with the newest list.
  std::mutex marker_mutex;

  // Fixed after init, for the signal path: no allocation happens there.
  std::int64_t start_monotonic_ns = 0;
  std::string record_path;       // crash_{pid}.json
  std::string record_temp_path;  // where the signal path writes before renaming
};

/// The state of the first init, or null before it. Never destroyed.
GuardState* guard_state() noexcept;

/// Forgets the state, as if init had never run (for tests; the old state is leaked, since
/// a hook may still read it).
void reset_guard_state_for_testing() noexcept;

/// Installs the terminate and fatal-signal handlers (once per process) and a panic hook in
/// front of the current one (every call).
void install_crash_hooks();

/// Writes all of `data` to `fd`, going on after an interrupted write; false when a write
/// fails. Async-signal-safe.
bool write_fully(int fd, std::string_view data) noexcept;

/// Writes `data` to a fresh temporary name next to `path`, then renames it over `path`.
/// No fsync: the files must survive the process, not a power cut. Errors are ignored.
void replace_file(const std::filesystem::path& path, std::string_view data) noexcept;

/// Reads a small file written by this code; nothing when missing, unreadable or too large.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

/// A record as compact JSON in declared key order.
template <class R>
std::string compact_json(const R& record) {
  std::string out;
  json::write_record_text(out, record);
  return out;
}

/// Writes `record` as compact JSON to the state's "crash_{pid}.json".
void write_panic_record(const GuardState& state, const CapturedPanicRecord& record) noexcept;

}  // namespace tavo::crash::detail
