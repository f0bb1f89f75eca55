/*
 * Holds the process's one `DiagClock` and formats its times. `set_diag_clock` overwrites, without
 * a lock, the object that `diag_clock` hands out by reference, hence the need to call it before
 * other threads read.
 */
#include "diag/clock.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tavo::diag {
namespace {

using namespace std::chrono;

std::chrono::seconds system_utc_offset(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return seconds(0);
  return seconds(local.tm_gmtoff);
}

DiagClock system_clocks() {
  return DiagClock{[] { return system_clock::now(); }, [] { return steady_clock::now(); },
                   system_utc_offset};
}

DiagClock& clock_slot() {
  static DiagClock clock = system_clocks();
  return clock;
}

}  // namespace

const DiagClock& diag_clock() { return clock_slot(); }

void set_diag_clock(DiagClock clock) {
  // Fills the empty members, so passing an empty `DiagClock` restores the system's clocks.
  DiagClock fallback = system_clocks();
  if (!clock.wall) clock.wall = std::move(fallback.wall);
  if (!clock.monotonic) clock.monotonic = std::move(fallback.monotonic);
  if (!clock.utc_offset) clock.utc_offset = std::move(fallback.utc_offset);
  clock_slot() = std::move(clock);
}

std::uint64_t epoch_ms_or_zero(system_clock::time_point t) {
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string format_rfc3339_millis(system_clock::time_point t, seconds offset) {
  const auto local = time_point_cast<milliseconds>(t) + offset;
  // Before 1970 a plain cast would round up to the next day and leave a negative time of day.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{local - day};
  const auto off_min = duration_cast<minutes>(offset).count();
  // The sign is printed apart: -210 minutes gives "-03:30".
  const long long abs_min = off_min < 0 ? -off_min : off_min;
  // `append_timestamp` cuts this text at its '.' and resumes four characters on, so exactly three
  // digits must follow the point.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count(),
                     off_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

}  // namespace tavo::diag
