#pragma once
// RGBA to I420 (BT.709, limited range) for the encoder, with nearest-neighbour scaling
// folded into the same pass: each destination pixel reads one source pixel, each chroma
// sample averages the four source pixels of its 2 x 2 block.

#include <cstdint>
#include <span>
#include <vector>

namespace tavo::remote::video {

class SliceWorkers;

struct I420Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  int stride_y;
  int stride_u;
  int stride_v;
};

/// The source row and column of every destination row and column: the identity when the
/// destination is the source cut to even sides, else nearest neighbour.
struct ScaleMap {
  std::vector<std::uint32_t> rows;  // source row per destination row
  std::vector<std::uint32_t> cols;  // source byte offset (x 4) per destination column
  bool identity = false;            // rows and columns map to themselves
};
ScaleMap make_scale_map(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h);

/// Converts into planes of dst_w x dst_h (both even); `src` is src_w x src_h RGBA.
void rgba_to_i420(std::span<const std::uint8_t> src, std::uint32_t src_w, const ScaleMap& map,
                  const I420Planes& out);

/// The same for destination rows [row_begin, row_end) alone (both even): slices of one
/// picture write disjoint bytes, so they may run on different threads at once.
void rgba_to_i420_rows(std::span<const std::uint8_t> src, std::uint32_t src_w, const ScaleMap& map,
                       const I420Planes& out, std::size_t row_begin, std::size_t row_end);

/// rgba_to_i420 in row slices on `workers` and the caller, the same bytes as on one
/// thread; a picture too small to gain from it is converted on the caller alone.
void rgba_to_i420(std::span<const std::uint8_t> src, std::uint32_t src_w, const ScaleMap& map,
                  const I420Planes& out, SliceWorkers& workers);

}  // namespace tavo::remote::video
