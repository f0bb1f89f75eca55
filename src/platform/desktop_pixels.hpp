#pragma once
// Pixel work on captured desktop frames: BGRA to opaque RGBA, the change-detection hash
// and the short-edge downscale. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavo::platform::desktop {

/// Converts min(src.size() / 4, dst.size()) BGRA pixels into `dst` as little-endian RGBA
/// words with alpha 255 (the source alpha is ignored); words past that count are left
/// untouched, as are trailing source bytes short of a pixel.
void bgra_to_rgba_u32(std::span<const std::uint8_t> src, std::span<std::uint32_t> dst);

/// A 64-bit hash for "did this frame change": four independent multiply lanes over
/// 32-byte blocks, then the tail words and bytes, mixed with the length. Not a
/// cryptographic hash; stable across runs and machines.
std::uint64_t fast_hash_frame_u64(std::span<const std::uint8_t> bytes);

struct ScaledRgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

/// Shrinks an RGBA frame so its short edge is about `target` (sides rounded to even, at
/// least 160), averaging each output pixel's 2x2 source neighbourhood; alpha becomes 255.
/// None when there is nothing to shrink: a zero side or target, a short edge not above
/// `target`, a size that overflows, a buffer shorter than width * height * 4, or rounding
/// that would not make either side smaller.
std::optional<ScaledRgba> downscale_rgba_short_edge(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgba, std::uint32_t target);

}  // namespace tavo::platform::desktop
