#pragma once
// Where an agent's point lands: pixels of a snapshot image (the default space) or of the
// whole monitor, turned into the remote input coordinates 0..65535 per axis through the
// geometry of the validated snapshot record. Pure functions.

#include <cstdint>
#include <string_view>

#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/snapshots.hpp"

namespace tavo::remote::mcp_core {

inline constexpr std::uint32_t kRemoteCoordMax = 65'535;

struct ProjectedCoord {
  std::uint32_t remote_x = 0;
  std::uint32_t remote_y = 0;
  /// The monitor pixel the point lands on.
  std::uint32_t monitor_x = 0;
  std::uint32_t monitor_y = 0;
  friend bool operator==(const ProjectedCoord&, const ProjectedCoord&) = default;
};

/// Pixel `p` of an axis of `n` pixels: (p x 65535 + d / 2) / d with d = n - 1, at least 1,
/// capped at 65535. Pixel 0 is 0 and the last pixel 65535.
std::uint32_t pixel_to_remote(std::uint32_t p, std::uint32_t n);

/// `coord_space` (trimmed): "" or "snapshot", or "monitor" (case-sensitive); anything else
/// INVALID_ARGUMENT "coord_space must be 'snapshot' or 'monitor', got '{}'".
McpResult<ProjectedCoord> project_coord_with_space(const SnapshotMeta& meta, std::string_view coord_space, double x,
                                                   double y);
/// A point in the snapshot image: COORD_OUT_OF_BOUNDS outside it (the message names the
/// crop and the monitor when the image is cropped), else through the crop's scale.
McpResult<ProjectedCoord> project_snapshot_coord_to_remote_norm(const SnapshotMeta& meta, double x, double y);
/// A point in monitor pixels: COORD_OUT_OF_BOUNDS outside the monitor.
McpResult<ProjectedCoord> project_monitor_coord_to_remote_norm(const SnapshotMeta& meta, double x, double y);

}  // namespace tavo::remote::mcp_core
