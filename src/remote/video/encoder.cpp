#include "remote/video/encoder.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::remote::video {

std::pair<std::uint32_t, std::uint32_t> compute_scaled_even_dims(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t max_height) {
  const std::uint64_t w = std::clamp<std::uint32_t>(width, 16, 16384);
  const std::uint64_t h = std::clamp<std::uint32_t>(height, 16, 16384);
  auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(v & ~1ULL); };
  if (max_height == 0) {
    const std::uint64_t longer = std::max(w, h);
    if (longer <= 4096) return {even(w), even(h)};
    auto scale = [&](std::uint64_t side) {
      return even(std::clamp<std::uint64_t>((side * 4096 + longer / 2) / longer, 16, 4096));
    };
    return {scale(w), scale(h)};
  }
  const std::uint64_t m = std::clamp<std::uint32_t>(max_height, 160, 4096);
  const std::uint64_t r = std::min<std::uint64_t>(max_height <= 1088 ? 1920 : 4096, m * 16 / 9);
  const std::uint64_t shorter = std::min(w, h), longer = std::max(w, h);
  if (shorter <= m && longer <= r) return {even(w), even(h)};
  // The tighter of m / shorter and r / longer, compared exactly.
  std::uint64_t t = m, u = shorter;
  if (r * shorter < m * longer) t = r, u = longer;
  auto scale = [&](std::uint64_t side) -> std::uint32_t {
    const std::uint64_t v = (side * t + u / 2) / u;
    return v < 16 ? 16 : std::min(even(v), even(r));
  };
  return {scale(w), scale(h)};
}

std::tuple<std::uint8_t, std::uint8_t, std::uint8_t> calc_h264_q_values(std::uint32_t width, std::uint32_t height,
                                                                        std::uint32_t bps) {
  const double w = std::max<std::uint32_t>(width, 16), h = std::max<std::uint32_t>(height, 16);
  const double ref = std::clamp(w * h * 6'000'000.0 / 2'073'600.0, 800'000.0, 24'000'000.0);
  const double x = std::clamp(std::min(bps / ref, 2.0) * 0.5, 0.0, 1.0);
  const auto qmin = static_cast<std::uint8_t>(std::clamp(std::round(26 - 14 * x), 10.0, 28.0));
  const auto qmax = static_cast<std::uint8_t>(std::clamp(std::round(42 - 13 * x), qmin + 6.0, 44.0));
  const auto quality = static_cast<std::uint8_t>(std::clamp(std::round(35 + 60 * x), 35.0, 95.0));
  return {qmin, qmax, quality};
}

Result<void> check_rgba_source(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width < 2 || height < 2 || width > 32768 || height > 32768)
    return fail("RGBA source dimensions out of supported 2..=32768 range");
  if (rgba.size() < static_cast<std::size_t>(width) * height * 4)
    return fail("RGBA frame shorter than expected dimensions");
  return {};
}

}  // namespace tavo::remote::video
