#include "remote/frame_ws/rx_stats.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::remote::frame_ws {

void ClientRxArrivalStats::record(Time now, std::uint64_t bytes) {
  constexpr double kCalm = 75.0;  // intervals above this are pauses, not jitter
  if (last_arrival_) {
    const double interval = std::chrono::duration<double, std::milli>(now - *last_arrival_).count();
    if (interval <= kCalm && last_interval_ms_ > 0 && last_interval_ms_ <= kCalm)
      jitter_ms_ = std::abs(interval - last_interval_ms_) * 0.15 + jitter_ms_ * 0.85;
    else if (interval > kCalm)
      jitter_ms_ *= 0.85;
    last_interval_ms_ = interval;
  }
  last_arrival_ = now;
  window_bytes_ = bytes > UINT64_MAX - window_bytes_ ? UINT64_MAX : window_bytes_ + bytes;
  const double elapsed = std::chrono::duration<double>(now - window_start_).count();
  if (elapsed >= 0.45) {
    const double kbps = std::round(static_cast<double>(window_bytes_) * 8.0 / 1000.0 / elapsed * 0.125);
    rate_ = static_cast<std::uint16_t>(std::clamp(kbps, 1.0, 65535.0));
    window_start_ = now;
    window_bytes_ = 0;
  }
}

}  // namespace tavo::remote::frame_ws
