#pragma once
#include <cstdint>

namespace tavo {

/// Milliseconds since the Unix epoch, from the wall clock.
std::int64_t now_epoch_ms();

/// Milliseconds of a monotonic clock (for durations; unrelated to the epoch).
std::int64_t monotonic_ms();

}  // namespace tavo
