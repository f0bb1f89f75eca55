// Snapshot and monitor pixels to remote input coordinates.

#include "remote/mcp_core/projection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace tavo::remote::mcp_core {
namespace {

// The shortest text that reads back to `v`, never with an exponent.
std::string coord_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Large enough for any finite double in fixed notation, at most 309 digits before the point or
  // some 325 after it, so the error code needs no check.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

std::string point_text(double x, double y) { return "(" + coord_text(x) + ", " + coord_text(y) + ")"; }

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// A point inside 0..size on its axis (a size of 0 counts as 1); -0.0 counts as 0.
bool admissible(double v, std::uint32_t size) {
  // On a size of 1920, 1919.9 passes and 1920 does not. NaN and infinities are refused.
  return std::isfinite(v) && v >= 0.0 && v < static_cast<double>(std::max<std::uint32_t>(size, 1));
}

// floor(v) within 0..size - 1 (0 for a size of 0).
std::uint32_t pixel_on_axis(double v, std::uint32_t size) {
  // Written as !(v > 0.0) so that NaN also ends at pixel 0.
  if (size == 0 || !(v > 0.0)) return 0;
  const double top = static_cast<double>(size - 1);
  const double f = std::floor(v);
  // Compared as doubles before the cast, because converting a value beyond the 32-bit range is
  // undefined.
  return f >= top ? size - 1 : static_cast<std::uint32_t>(f);
}

// Position `v` of an image axis of `image` pixels showing `span` monitor pixels from
// `origin`: the image's first pixel is the span's first and its last pixel the span's last,
// evenly between, so that a scaled picture reaches both edges of what it shows.
std::uint32_t image_to_monitor(double v, std::uint32_t image, std::uint32_t origin, std::uint32_t span,
                               std::uint32_t monitor) {
  // A 960 pixel image showing 1920 monitor pixels from 100 has 1919 steps: v = 0 gives 100 and v =
  // 959 gives 2019. v = 959.5 would overshoot to 1920.0005 steps, which the min cuts back to 1919.
  // The lower limits of 1 and 2 keep `steps` from wrapping and the divisor from being 0.
  const double steps = static_cast<double>(std::max<std::uint32_t>(span, 1) - 1);
  const double offset = v * steps / static_cast<double>(std::max<std::uint32_t>(image, 2) - 1);
  return pixel_on_axis(static_cast<double>(origin) + std::min(offset, steps), monitor);
}

McpStructuredError out_of_bounds(std::string message) {
  return McpStructuredError::make("COORD_OUT_OF_BOUNDS", std::move(message), false, false);
}

// The remote coordinates derive from the whole monitor pixel, so the two pairs in the result
// describe the same point.
ProjectedCoord on_monitor(const SnapshotMeta& meta, std::uint32_t mx, std::uint32_t my) {
  return {pixel_to_remote(mx, meta.monitor_width), pixel_to_remote(my, meta.monitor_height), mx, my};
}

}  // namespace

std::uint32_t pixel_to_remote(std::uint32_t p, std::uint32_t n) {
  const std::uint64_t d = n > 2 ? n - 1 : 1;
  // Adding d / 2 rounds to nearest: pixel 960 of 1920 gives (62913600 + 959) / 1919 = 32785. The
  // product needs 64 bits for large p, and the cap below catches a p beyond the axis.
  const std::uint64_t v = (static_cast<std::uint64_t>(p) * kRemoteCoordMax + d / 2) / d;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kRemoteCoordMax));
}

McpResult<ProjectedCoord> project_coord_with_space(const SnapshotMeta& meta, std::string_view coord_space, double x,
                                                   double y) {
  const auto space = trim_white_space(coord_space);
  if (space.empty() || space == "snapshot") return project_snapshot_coord_to_remote_norm(meta, x, y);
  if (space == "monitor") return project_monitor_coord_to_remote_norm(meta, x, y);
  return std::unexpected(invalid_argument("coord_space must be 'snapshot' or 'monitor', got '" + std::string(space) + "'"));
}

McpResult<ProjectedCoord> project_monitor_coord_to_remote_norm(const SnapshotMeta& meta, double x, double y) {
  if (!admissible(x, meta.monitor_width) || !admissible(y, meta.monitor_height)) {
    return std::unexpected(out_of_bounds("coordinate " + point_text(x, y) + " falls outside monitor bounds " +
                                         size_text(meta.monitor_width, meta.monitor_height) +
                                         " (coord_space='monitor')"));
  }
  // Already monitor pixels, so the crop plays no part; fractions are floored.
  return on_monitor(meta, pixel_on_axis(x, meta.monitor_width), pixel_on_axis(y, meta.monitor_height));
}

McpResult<ProjectedCoord> project_snapshot_coord_to_remote_norm(const SnapshotMeta& meta, double x, double y) {
  const auto& crop = meta.crop_rect;
  // Bounds are those of the delivered image, not of the crop, which may be larger when the image
  // was scaled down.
  if (!admissible(x, meta.snapshot_width) || !admissible(y, meta.snapshot_height)) {
    std::string message = "coordinate " + point_text(x, y) + " falls outside ";
    if (!meta.covers_whole_monitor()) {
      message += "cropped snapshot bounds " + size_text(meta.snapshot_width, meta.snapshot_height) +
                 " (crop_rect=" + std::to_string(crop.x) + "," + std::to_string(crop.y) + " " +
                 size_text(crop.width, crop.height) + " on " + size_text(meta.monitor_width, meta.monitor_height) +
                 " monitor); pass coordinates relative to the cropped image or set coord_space='monitor' to "
                 "address full-monitor coordinates";
    } else {
      message += "snapshot bounds " + size_text(meta.snapshot_width, meta.snapshot_height);
    }
    return std::unexpected(out_of_bounds(std::move(message)));
  }
  // The crop supplies origin and span per axis. With a 1280 wide image of a full 1920 wide
  // monitor, x = 640 gives 640 * 1919 / 1279 = 960.25, so monitor pixel 960 and remote 32785.
  return on_monitor(meta, image_to_monitor(x, meta.snapshot_width, crop.x, crop.width, meta.monitor_width),
                    image_to_monitor(y, meta.snapshot_height, crop.y, crop.height, meta.monitor_height));
}

}  // namespace tavo::remote::mcp_core
