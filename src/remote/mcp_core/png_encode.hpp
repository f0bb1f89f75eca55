#pragma once
// The PNG of a live frame handed to an agent: nearest-neighbour downscale so that the
// longer edge fits, 8-bit RGBA, filter 0 on every row, deflate level 1 in the zlib format,
// one IDAT chunk. Stateless; blocking work of a few milliseconds per megapixel.

#include <cstdint>
#include <span>
#include <vector>

#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core {

struct EncodedPng {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The output size for `max_edge` (0: no limit): the scale max_edge / longer side, each
/// side rounded half away from zero and at least 1; unchanged when the image fits.
std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t max_edge);

/// Errors: CAPTURE_UNAVAILABLE "invalid RGBA buffer dimensions" (a side 0, or fewer than
/// width x height x 4 bytes, counted in 64 bits); ENCODE_FAILED when compression fails.
McpResult<EncodedPng> encode_downscaled_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t max_edge);

}  // namespace tavo::remote::mcp_core
