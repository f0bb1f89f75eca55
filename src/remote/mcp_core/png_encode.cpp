// The PNG writer of live captures: one sampling pass straight into the scanline buffer,
// one deflate pass, four pieces of output.

#include "remote/mcp_core/png_encode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "remote/video/frame_image.hpp"

namespace tavo::remote::mcp_core {
namespace {

constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Appends the most significant byte first, the order PNG uses for its integers.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// The floor of 1 matters for thin images: 4000x1 at an edge of 1000 scales the height to 0.25,
// which would round to 0.
std::uint32_t scaled_side(double s, std::uint32_t side) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(s * static_cast<double>(side))));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t max_edge) {
  const std::uint32_t longer = std::max(width, height);
  if (max_edge == 0 || max_edge >= longer) return {width, height};
  // 1920x1080 with an edge of 1280 gives s = 2/3 and so 1280x720.
  const double s = static_cast<double>(max_edge) / static_cast<double>(longer);
  return {scaled_side(s, width), scaled_side(s, height)};
}

McpResult<EncodedPng> encode_downscaled_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t max_edge) {
  // Whole rows are counted by division: 399 bytes for 10x10 make 99 pixels and 9 rows, fewer than
  // 10, and are refused. A larger buffer passes and its tail is ignored.
  if (width == 0 || height == 0 ||
      rgba.size() / 4 / width < height) {  // width x height x 4 in 64 bits, without overflow
    return std::unexpected(
        McpStructuredError::make("CAPTURE_UNAVAILABLE", "invalid RGBA buffer dimensions", false, false));
  }
  const auto [ow, oh] = downscaled_size(width, height, max_edge);
  // One filter byte precedes the pixels of each row: 1280 pixels take 5121 bytes.
  const std::size_t row = static_cast<std::size_t>(ow) * 4 + 1;
  // Scratch kept from the last capture: its pages are mapped and need no zeroing.
  std::vector<std::uint8_t> raw = video::take_scratch_bytes(row * oh);
  const std::size_t src_row = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t i = 0; i < oh; ++i) {
    std::uint8_t* out = raw.data() + i * row;
    *out++ = 0;  // filter: none
    // Multiplying before dividing picks the source row: from 1080 to 720 rows, i = 2 reads row 3
    // and i = 719 reads row 1078. As i < oh, the index stays below `height`.
    const std::uint8_t* src = rgba.data() + static_cast<std::uint64_t>(i) * height / oh * src_row;
    // Equal widths need no column sampling, though rows may still be skipped, as for a 1x4000
    // image.
    if (ow == width) {
      std::memcpy(out, src, src_row);
      continue;
    }
    for (std::uint32_t j = 0; j < ow; ++j) {
      std::memcpy(out + static_cast<std::size_t>(j) * 4, src + static_cast<std::uint64_t>(j) * width / ow * 4, 4);
    }
  }
  std::vector<std::uint8_t> idat = video::take_scratch_bytes();
  const std::size_t idat_size = video::zlib_compress_into(std::span(raw.data(), row * oh), 1, idat);
  // Returned before the result is examined, so success and failure both give it back.
  video::give_scratch_bytes(std::move(raw));
  if (idat_size == 0) {
    video::give_scratch_bytes(std::move(idat));
    return std::unexpected(McpStructuredError::make("ENCODE_FAILED", "deflate of the PNG image data failed", false, false));
  }
  EncodedPng out{{}, ow, oh};
  // 64 covers the framing: 8 signature bytes, 12 for each of three chunks and 13 of IHDR data make
  // 57.
  out.png.reserve(idat_size + 64);
  out.png.insert(out.png.end(), std::begin(kSignature), std::end(kSignature));
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, ow);
  put_be32(ihdr, oh);
  // Eight bits per channel, colour type 6 (RGBA), then the standard compression and filter methods
  // and no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  video::push_png_chunk(out.png, "IHDR", ihdr);
  // Only the first `idat_size` bytes are image data, whatever length the scratch vector has.
  video::push_png_chunk(out.png, "IDAT", std::span<const std::uint8_t>(idat.data(), idat_size));
  video::push_png_chunk(out.png, "IEND", {});
  video::give_scratch_bytes(std::move(idat));
  return out;
}

}  // namespace tavo::remote::mcp_core
