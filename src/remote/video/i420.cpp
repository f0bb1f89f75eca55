#include "remote/video/i420.hpp"

#include <algorithm>

#include "remote/video/slice_workers.hpp"

namespace tavo::remote::video {
namespace {

// BT.709 limited range in 8-bit fixed point (x 256).
inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((47 * p[0] + 157 * p[1] + 16 * p[2] + 128) >> 8) + 16);
}

}  // namespace

ScaleMap make_scale_map(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h) {
  ScaleMap m;
  m.rows.resize(dst_h);
  m.cols.resize(dst_w);
  const bool identity = dst_w == (src_w & ~1u) && dst_h == (src_h & ~1u);
  for (std::uint32_t y = 0; y < dst_h; ++y)
    m.rows[y] = identity ? y
                         : std::min<std::uint32_t>(src_h - 1, static_cast<std::uint32_t>(
                                                                  static_cast<std::uint64_t>(src_h) * y / dst_h));
  for (std::uint32_t x = 0; x < dst_w; ++x)
    m.cols[x] = 4 * (identity ? x
                              : std::min<std::uint32_t>(src_w - 1, static_cast<std::uint32_t>(
                                                                       static_cast<std::uint64_t>(x) * src_w / dst_w)));
  m.identity = identity;
  return m;
}

namespace {

// The unscaled case: plain row loops that the compiler turns into vector code.
void luma_row(const std::uint8_t* __restrict s, std::uint8_t* __restrict y, std::size_t w) {
  for (std::size_t x = 0; x < w; ++x)
    y[x] = static_cast<std::uint8_t>(((47 * s[4 * x] + 157 * s[4 * x + 1] + 16 * s[4 * x + 2] + 128) >> 8) + 16);
}

void chroma_row(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict u,
                std::uint8_t* __restrict v, std::size_t half_w) {
  for (std::size_t i = 0; i < half_w; ++i) {
    const int r = a[8 * i] + a[8 * i + 4] + b[8 * i] + b[8 * i + 4];
    const int g = a[8 * i + 1] + a[8 * i + 5] + b[8 * i + 1] + b[8 * i + 5];
    const int bl = a[8 * i + 2] + a[8 * i + 6] + b[8 * i + 2] + b[8 * i + 6];
    u[i] = static_cast<std::uint8_t>(((-26 * r - 86 * g + 112 * bl + 512) >> 10) + 128);
    v[i] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * bl + 512) >> 10) + 128);
  }
}

}  // namespace

void rgba_to_i420(std::span<const std::uint8_t> src, std::uint32_t src_w, const ScaleMap& map,
                  const I420Planes& out) {
  rgba_to_i420_rows(src, src_w, map, out, 0, map.rows.size());
}

void rgba_to_i420_rows(std::span<const std::uint8_t> src, std::uint32_t src_w, const ScaleMap& map,
                       const I420Planes& out, std::size_t row_begin, std::size_t row_end) {
  row_end = std::min(row_end, map.rows.size());
  if (map.identity) {
    const std::size_t stride = static_cast<std::size_t>(src_w) * 4;
    const std::size_t w = map.cols.size();
    for (std::size_t y = row_begin; y + 1 < row_end; y += 2) {
      const std::uint8_t* r0 = src.data() + y * stride;
      luma_row(r0, out.y + y * static_cast<std::size_t>(out.stride_y), w);
      luma_row(r0 + stride, out.y + (y + 1) * static_cast<std::size_t>(out.stride_y), w);
      chroma_row(r0, r0 + stride, out.u + (y / 2) * static_cast<std::size_t>(out.stride_u),
                 out.v + (y / 2) * static_cast<std::size_t>(out.stride_v), w / 2);
    }
    return;
  }
  const std::size_t stride = static_cast<std::size_t>(src_w) * 4;
  const std::size_t dst_w = map.cols.size();
  const std::uint32_t* cols = map.cols.data();
  for (std::size_t y = row_begin; y + 1 < row_end; y += 2) {
    const std::uint8_t* r0 = src.data() + map.rows[y] * stride;
    const std::uint8_t* r1 = src.data() + map.rows[y + 1] * stride;
    std::uint8_t* y0 = out.y + y * static_cast<std::size_t>(out.stride_y);
    std::uint8_t* y1 = y0 + out.stride_y;
    std::uint8_t* u = out.u + (y / 2) * static_cast<std::size_t>(out.stride_u);
    std::uint8_t* v = out.v + (y / 2) * static_cast<std::size_t>(out.stride_v);
    for (std::size_t x = 0; x < dst_w; x += 2) {
      const std::uint8_t* a = r0 + cols[x];
      const std::uint8_t* b = r0 + cols[x + 1];
      const std::uint8_t* c = r1 + cols[x];
      const std::uint8_t* d = r1 + cols[x + 1];
      y0[x] = luma(a);
      y0[x + 1] = luma(b);
      y1[x] = luma(c);
      y1[x + 1] = luma(d);
      const int r = a[0] + b[0] + c[0] + d[0];
      const int g = a[1] + b[1] + c[1] + d[1];
      const int bl = a[2] + b[2] + c[2] + d[2];
      // Sums of four pixels: divide by 4 inside the shift (>> 10 instead of >> 8).
      u[x / 2] = static_cast<std::uint8_t>(((-26 * r - 86 * g + 112 * bl + 512) >> 10) + 128);
      v[x / 2] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * bl + 512) >> 10) + 128);
    }
  }
}

void rgba_to_i420(std::span<const std::uint8_t> src, std::uint32_t src_w, const ScaleMap& map,
                  const I420Planes& out, SliceWorkers& workers) {
  // A slice below this many destination pixels costs more to hand over than it saves.
  constexpr std::size_t kMinSlicePixels = 128 * 1024;
  const std::size_t rows = map.rows.size();
  const std::size_t pixels = rows * map.cols.size();
  const std::size_t slices = std::clamp<std::size_t>(pixels / kMinSlicePixels, 1, workers.helpers() + 1);
  if (slices < 2) return rgba_to_i420(src, src_w, map, out);
  // Even row counts: a slice owns whole chroma rows.
  const std::size_t per = ((rows + slices - 1) / slices + 1) & ~std::size_t{1};
  workers.run(slices, [&](std::size_t i) {
    rgba_to_i420_rows(src, src_w, map, out, std::min(rows, i * per), std::min(rows, (i + 1) * per));
  });
}

}  // namespace tavo::remote::video
