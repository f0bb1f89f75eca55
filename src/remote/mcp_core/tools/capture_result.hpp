#pragma once
// What the two capture tools share: the edge they read, the keys every issued snapshot
// gives, and the image as an MCP image content.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "remote/mcp_core/snapshots.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::mcp_core::tools {

/// "max_edge" clamped to 320..2,560, or `fallback` when absent.
std::uint32_t edge_argument(const McpArgs& args, std::uint32_t fallback);

/// {"ok", "snapshot_token", "epoch", "width", "height", "monitor_width", "monitor_height",
/// "monitor_size", "snapshot_size"} of `meta`.
boost::json::object snapshot_keys(const SnapshotMeta& meta);

/// "mime_type": "image/png" and "image_base64", which the engine delivers as an image.
void attach_image(boost::json::object& result, std::string image_base64);

}  // namespace tavo::remote::mcp_core::tools
