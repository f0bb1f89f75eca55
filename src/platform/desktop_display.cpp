#include "platform/desktop_display.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tavo::platform::desktop {
namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ull;
std::atomic<bool> capture_cursor_in_video{false};

double place(std::int32_t v, std::uint32_t side, std::int32_t origin) {
  const double extent = side > 1 ? static_cast<double>(side - 1) : 1.0;
  return std::clamp(v, 0, 65535) / 65535.0 * extent + origin;
}

}  // namespace

std::uint64_t hash_monitor_topology(std::span<const DesktopMonitorInfo> monitors) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  if (!monitors.empty()) h ^= monitors.size();
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * kPrime; };
  for (const auto& m : monitors) {
    mix(m.handle);
    mix((std::uint64_t{m.width} << 32) | m.height);
    mix((std::uint64_t{static_cast<std::uint32_t>(m.x)} << 32) | static_cast<std::uint32_t>(m.y));
    mix(static_cast<std::uint32_t>(m.rotation) | (std::uint64_t{m.primary} << 16) | (std::uint64_t{m.is_virtual} << 17));
  }
  return h <= 1 ? 1 : h;
}

std::pair<double, double> map_pointer_to_monitor(const DesktopMonitorInfo& monitor, std::int32_t x, std::int32_t y) {
  return {place(x, monitor.width, monitor.x), place(y, monitor.height, monitor.y)};
}

double score_display_mode_fit(std::uint32_t req_w, std::uint32_t req_h, std::uint32_t mode_w, std::uint32_t mode_h) {
  const double a = std::max(req_w, 320u), b = std::max(req_h, 240u);
  const double c = std::max(mode_w, 320u), e = std::max(mode_h, 240u);
  const double penalty = (e < 0.92 * b || c < 0.92 * a) ? 0.08 : 0.0;
  return 4.0 * std::abs(std::log(c / e) - std::log(a / b)) +
         0.5 * (std::abs(std::log(c / a)) + std::abs(std::log(e / b))) + penalty;
}

bool is_cursor_capture_enabled() { return capture_cursor_in_video.load(std::memory_order_acquire); }
void set_cursor_capture_enabled(bool enabled) { capture_cursor_in_video.store(enabled, std::memory_order_release); }

}  // namespace tavo::platform::desktop
