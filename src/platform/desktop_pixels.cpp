#include "platform/desktop_pixels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tavo::platform::desktop {
namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

constexpr std::uint32_t opaque_rgba(std::uint32_t bgra) {
  return 0xFF000000u | ((bgra >> 16) & 0xFFu) | (bgra & 0xFF00u) | ((bgra & 0xFFu) << 16);
}

template <std::size_t N>
void convert_block(const std::uint8_t* src, std::uint32_t* dst) {
  for (std::size_t i = 0; i < N; ++i) dst[i] = opaque_rgba(load32(src + 4 * i));
}

// Generic code for the build's baseline; one byte shuffle per 8 pixels where AVX2 runs.
std::size_t convert_baseline(const std::uint8_t* s, std::uint32_t* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) convert_block<16>(s + 4 * i, d + i);
  for (; i + 8 <= n; i += 8) convert_block<8>(s + 4 * i, d + i);
  return i;
}

#if defined(__x86_64__) && defined(__clang__)
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline Bytes32 swap_eight(const std::uint8_t* s) {
  Bytes32 v;
  std::memcpy(&v, s, sizeof v);
  const Bytes32 alpha = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                         0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  return __builtin_shufflevector(v, v, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 18, 17, 16, 19, 22,
                                 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31) |
         alpha;
}

__attribute__((target("avx2"))) std::size_t convert_avx2(const std::uint8_t* s, std::uint32_t* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Bytes32 a = swap_eight(s + 4 * i), b = swap_eight(s + 4 * i + 32);
    std::memcpy(d + i, &a, sizeof a);
    std::memcpy(d + i + 8, &b, sizeof b);
  }
  for (; i + 8 <= n; i += 8) {
    const Bytes32 a = swap_eight(s + 4 * i);
    std::memcpy(d + i, &a, sizeof a);
  }
  return i;
}

std::size_t convert_blocks(const std::uint8_t* s, std::uint32_t* d, std::size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? convert_avx2(s, d, n) : convert_baseline(s, d, n);
}
#else
std::size_t convert_blocks(const std::uint8_t* s, std::uint32_t* d, std::size_t n) {
  return convert_baseline(s, d, n);
}
#endif

constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Each side: rounded to nearest (halves away from zero), then down to even, at least 160.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  const double r = std::round(static_cast<double>(side) * scale);
  auto v = r <= 0 ? std::uint64_t{0} : r >= 4294967295.0 ? std::uint64_t{0xFFFFFFFFu} : static_cast<std::uint64_t>(r);
  v &= ~std::uint64_t{1};
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 160));
}

}  // namespace

void bgra_to_rgba_u32(std::span<const std::uint8_t> src, std::span<std::uint32_t> dst) {
  const std::size_t n = std::min(src.size() / 4, dst.size());
  const std::uint8_t* s = src.data();
  std::uint32_t* d = dst.data();
  std::size_t i = n == 0 ? 0 : convert_blocks(s, d, n);
  for (; i < n; ++i) d[i] = opaque_rgba(load32(s + 4 * i));
}

std::uint64_t fast_hash_frame_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  std::uint64_t c = 0x517cc1b727220a95ull, d = 0x27220a95517cc1b7ull;
  const std::uint8_t* p = bytes.data();
  const std::size_t blocks = bytes.size() / 32;
  for (std::size_t k = 0; k < blocks; ++k, p += 32) {
    a = (a ^ load64(p)) * kFnvPrime;
    b = (b ^ load64(p + 8)) * kGolden;
    c = (c ^ load64(p + 16)) * kFnvPrime;
    d = (d ^ load64(p + 24)) * kGolden;
  }
  std::uint64_t h = std::rotl(b, 17) ^ std::rotl(a, 5) ^ std::rotl(c, 31) ^ std::rotl(d, 47);
  std::size_t rest = bytes.size() % 32;
  for (; rest >= 8; rest -= 8, p += 8) h = (h ^ load64(p)) * kFnvPrime;
  for (; rest > 0; --rest, ++p) h = (h ^ *p) * kFnvPrime;
  return h ^ static_cast<std::uint64_t>(bytes.size());
}

std::optional<ScaledRgba> downscale_rgba_short_edge(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgba, std::uint32_t target) {
  if (width == 0 || height == 0 || target == 0) return std::nullopt;
  const std::uint32_t short_edge = std::min(width, height);
  if (short_edge <= target) return std::nullopt;
  // width * height * 4 fits 64 bits for any two 32-bit sides.
  const std::uint64_t need = std::uint64_t{width} * height * 4;
  if (rgba.size() < need) return std::nullopt;
  const double scale = static_cast<double>(target) / short_edge;
  const std::uint32_t nw = scaled_side(width, scale), nh = scaled_side(height, scale);
  if (nw >= width && nh >= height) return std::nullopt;

  ScaledRgba out{nw, nh, std::vector<std::uint8_t>(std::size_t{nw} * nh * 4)};
  const std::uint8_t* src = rgba.data();
  const std::size_t stride = std::size_t{width} * 4;
  std::uint8_t* o = out.rgba.data();
  for (std::uint32_t y = 0; y < nh; ++y) {
    const std::size_t sy = std::min<std::uint64_t>(std::uint64_t{y} * height / nh, height - 1);
    const std::size_t sy1 = std::min<std::size_t>(sy + 1, height - 1);
    const std::uint8_t* r0 = src + sy * stride;
    const std::uint8_t* r1 = src + sy1 * stride;
    for (std::uint32_t x = 0; x < nw; ++x, o += 4) {
      const std::size_t sx = std::min<std::uint64_t>(std::uint64_t{x} * width / nw, width - 1);
      const std::size_t sx1 = std::min<std::size_t>(sx + 1, width - 1);
      for (int ch = 0; ch < 3; ++ch) {
        const unsigned sum = r0[sx * 4 + ch] + r1[sx * 4 + ch] + r0[sx1 * 4 + ch] + r1[sx1 * 4 + ch] + 2u;
        o[ch] = static_cast<std::uint8_t>(sum / 4);
      }
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace tavo::platform::desktop
