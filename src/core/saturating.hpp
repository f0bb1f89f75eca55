#pragma once
// Time arithmetic of scripts and schedules: sums and products that stop at the largest
// 64-bit value instead of wrapping.

#include <cstdint>
#include <limits>

namespace tavo::core {

inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxU64 - a ? kMaxU64 : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMaxU64 / a ? kMaxU64 : a * b;
}

}  // namespace tavo::core
