#include "remote/mcp_core/tools/capture_result.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "remote/mcp_core/screen_capture.hpp"

namespace tavo::remote::mcp_core::tools {

std::uint32_t edge_argument(const McpArgs& args, std::uint32_t fallback) {
  const auto given = args.whole("max_edge");
  if (!given) return fallback;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*given, kMinCaptureEdge, kMaxCaptureEdge));
}

boost::json::object snapshot_keys(const SnapshotMeta& m) {
  using boost::json::array;
  return boost::json::object{{"ok", true},
                             {"snapshot_token", m.token},
                             {"epoch", m.epoch},
                             {"width", m.snapshot_width},
                             {"height", m.snapshot_height},
                             {"monitor_width", m.monitor_width},
                             {"monitor_height", m.monitor_height},
                             {"monitor_size", array{m.monitor_width, m.monitor_height}},
                             {"snapshot_size", array{m.snapshot_width, m.snapshot_height}}};
}

void attach_image(boost::json::object& result, std::string image_base64) {
  result["mime_type"] = "image/png";
  result["image_base64"] = std::move(image_base64);
}

}  // namespace tavo::remote::mcp_core::tools
