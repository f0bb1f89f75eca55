#pragma once
// The clocks of the diagnostic log and the crash guard: wall time with the local UTC
// offset for time stamps, and a monotonic clock for repeat folding and uptimes. Tests
// replace them; the process uses the system's.

#include <chrono>
#include <functional>

namespace tavo::diag {

struct DiagClock {
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  /// The local offset from UTC in force at a wall-clock time.
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point)> utc_offset;
};

/// The clocks in use (the system's unless replaced).
const DiagClock& diag_clock();

/// Replaces the clocks; an empty member keeps the system's. Call before the log or the
/// crash guard starts and while nothing records; for tests.
void set_diag_clock(DiagClock clock);

/// Milliseconds since the Unix epoch of `t`; 0 for a time before the epoch.
std::uint64_t epoch_ms_or_zero(std::chrono::system_clock::time_point t);

/// `t` as "%Y-%m-%dT%H:%M:%S%.3f%:z" in the zone `offset` east of UTC.
std::string format_rfc3339_millis(std::chrono::system_clock::time_point t,
                                  std::chrono::seconds offset);

}  // namespace tavo::diag
