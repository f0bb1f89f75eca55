#pragma once
// The controller's receive rate and jitter of video packets, reported back to the host in
// every extended video acknowledgement. Fed before a packet is even parsed.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavo::remote::frame_ws {

class ClientRxArrivalStats {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit ClientRxArrivalStats(Time created) : window_start_(created) {}

  /// One packet of `bytes` arrived at `now`.
  void record(Time now, std::uint64_t bytes);

  double jitter_ms() const { return jitter_ms_; }
  /// Kilobytes (1,000 bytes) per second of the last finished window of >= 450 ms; 0 before.
  std::uint16_t rate_kbytes_per_sec() const { return rate_; }

 private:
  Time window_start_;
  std::optional<Time> last_arrival_;
  double last_interval_ms_ = 0;
  double jitter_ms_ = 0;
  std::uint64_t window_bytes_ = 0;
  std::uint16_t rate_ = 0;
};

}  // namespace tavo::remote::frame_ws
