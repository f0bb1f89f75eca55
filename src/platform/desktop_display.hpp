#pragma once
// The desktop's monitors as the host sees them: the layout fingerprint, mapping of
// normalised pointer positions onto a monitor, the fit of a display mode to a requested
// size, and the process-wide switch for drawing the cursor into captured video.

#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace tavo::platform::desktop {

struct DesktopMonitorInfo {
  std::string id;    // stable name of the output ("display-0", a connector name, ...)
  std::string name;  // what the user is shown
  std::uint64_t handle = 0;  // the system's identity of the monitor
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // top-left corner in the virtual desktop
  std::int32_t y = 0;
  std::int32_t rotation = 0;  // attribute value: the output's rotation in degrees
  bool primary = false;
  bool is_virtual = false;

  friend bool operator==(const DesktopMonitorInfo&, const DesktopMonitorInfo&) = default;
};

/// Fingerprint of the monitor layout (identity, size, position, attribute and flags of
/// each, in order). Never 0, so 0 can mean "no layout seen yet".
std::uint64_t hash_monitor_topology(std::span<const DesktopMonitorInfo> monitors);

/// A normalised position (0..65535 per axis, clamped) as pixel coordinates on `monitor`,
/// unrounded.
std::pair<double, double> map_pointer_to_monitor(const DesktopMonitorInfo& monitor, std::int32_t x, std::int32_t y);

/// How badly a mode fits a requested size (lower is better): the aspect ratio weighs
/// eight times the size, and a mode over 8 % smaller on an axis pays a small penalty.
double score_display_mode_fit(std::uint32_t req_w, std::uint32_t req_h, std::uint32_t mode_w, std::uint32_t mode_h);

/// Whether the mouse cursor is drawn into captured video (process-wide, starts false).
bool is_cursor_capture_enabled();
void set_cursor_capture_enabled(bool enabled);

}  // namespace tavo::platform::desktop
