#pragma once
// A rate of bits, as the video's rate control speaks of links and encoders: never a bare
// double of bytes per second, which two readers would take for two different things.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tavo::remote::video {

struct Bitrate {
  std::int64_t bps = 0;

  static constexpr Bitrate of_bytes_per_second(double bytes) { return Bitrate{static_cast<std::int64_t>(bytes * 8)}; }
  constexpr double bytes_per_second() const { return static_cast<double>(bps) / 8; }
  /// The bits this rate brings in `d`.
  constexpr double bits_in(std::chrono::steady_clock::duration d) const {
    return static_cast<double>(bps) * std::chrono::duration<double>(d).count();
  }
  constexpr Bitrate scaled(double f) const { return Bitrate{static_cast<std::int64_t>(static_cast<double>(bps) * f)}; }
  friend constexpr auto operator<=>(Bitrate, Bitrate) = default;
};

constexpr Bitrate min(Bitrate a, Bitrate b) { return a < b ? a : b; }
constexpr Bitrate max(Bitrate a, Bitrate b) { return a < b ? b : a; }

}  // namespace tavo::remote::video
