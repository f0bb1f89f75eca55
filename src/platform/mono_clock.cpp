/*
 * Reads the raw monotonic clock in milliseconds, or calls a replacement held in one atomic
 * pointer, loaded once per read.
 */
#include "platform/mono_clock.hpp"

#include <time.h>

#include <atomic>

namespace tavo::platform {
namespace {

std::atomic<MonotonicClock> g_clock{nullptr};

}  // namespace

std::uint64_t monotonic_raw_ms() noexcept {
  if (const MonotonicClock c = g_clock.load(std::memory_order_acquire)) return c();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  // 2 s and 5,999,999 ns give 2005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

void set_monotonic_clock(MonotonicClock clock) noexcept { g_clock.store(clock, std::memory_order_release); }

}  // namespace tavo::platform
