#pragma once
// The device's raw monotonic clock in milliseconds: the same clock in every process of the
// machine, so the broadcast producer's heartbeat and its consumers can be compared.
// Tests install a clock of their own to place heartbeats exactly.

#include <cstdint>

namespace tavo::platform {

using MonotonicClock = std::uint64_t (*)() noexcept;

/// Milliseconds of CLOCK_MONOTONIC_RAW (remainder dropped), or of the installed clock.
std::uint64_t monotonic_raw_ms() noexcept;

/// Installs `clock` for the whole process; nullptr restores the system clock.
void set_monotonic_clock(MonotonicClock clock) noexcept;

}  // namespace tavo::platform
