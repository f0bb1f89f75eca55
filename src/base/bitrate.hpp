#pragma once
// A rate, as the rate control speaks of links and encoders: bits per second, never a bare
// double of bytes per second that a second reader would take for bits.

#include <chrono>
#include <cstdint>

namespace tavo {

struct Bitrate {
  std::int64_t bps = 0;

  static constexpr Bitrate of_bytes_per_second(double bytes) { return Bitrate{static_cast<std::int64_t>(bytes * 8)}; }
  /// The rate that carries `bytes` in `d` (0 for no time).
  static constexpr Bitrate of_bytes_in(double bytes, std::chrono::steady_clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? of_bytes_per_second(bytes / s) : Bitrate{};
  }
  constexpr double bytes_per_second() const { return static_cast<double>(bps) / 8; }
  /// The bits, and the bytes, this rate brings in `d`.
  constexpr double bits_in(std::chrono::steady_clock::duration d) const {
    return static_cast<double>(bps) * std::chrono::duration<double>(d).count();
  }
  constexpr double bytes_in(std::chrono::steady_clock::duration d) const { return bits_in(d) / 8; }
  /// How long this rate takes to carry `bytes` (a rate of 0 or less: never, as a day).
  constexpr std::chrono::duration<double> time_for_bytes(double bytes) const {
    return std::chrono::duration<double>(bps > 0 ? bytes * 8 / static_cast<double>(bps) : 86'400.0);
  }
  constexpr Bitrate scaled(double f) const { return Bitrate{static_cast<std::int64_t>(static_cast<double>(bps) * f)}; }
  friend constexpr Bitrate operator+(Bitrate a, Bitrate b) { return Bitrate{a.bps + b.bps}; }
  friend constexpr auto operator<=>(Bitrate, Bitrate) = default;
};

constexpr Bitrate min(Bitrate a, Bitrate b) { return a < b ? a : b; }
constexpr Bitrate max(Bitrate a, Bitrate b) { return a < b ? b : a; }

}  // namespace tavo
