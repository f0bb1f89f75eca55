#include "remote/mcp_core/tools/ui_tree_reads.hpp"

#include <algorithm>

#include "remote/client/trp_remote_client.hpp"
#include "remote/frame_ws/frame_store.hpp"
#include "remote/mcp_core/control_sessions.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core::tools {

boost::asio::awaitable<McpResult<client::UiTree>> read_tree(const McpClient& client, const std::string& target_id,
                                                            std::uint8_t depth, std::uint16_t nodes,
                                                            bool clickable_only) {
  auto tree = co_await client::inspect_ui_tree(*client, target_id, depth, nodes, clickable_only, true);
  if (!tree) co_return std::unexpected(McpStructuredError::from_backend_err(tree.error(), false));
  for (auto& n : tree->nodes) n = screen_safe_node(std::move(n));
  co_return std::move(*tree);
}

SnapshotMeta issue_ui_snapshot(McpToolCall& call, UiMonitor monitor) {
  auto& snapshots = call.snapshots;
  SnapshotMeta meta;
  meta.token = snapshots.next_token();
  meta.host_id = call.host();
  meta.target_id = call.target().id;
  meta.epoch = call.sessions.triad_for(call.host()).epoch;
  meta.issued_at = meta.refreshed_at = snapshots.store.now();
  meta.refreshed_epoch_ms = snapshots.store.now_ms();
  meta.snapshot_width = meta.monitor_width = monitor.width;
  meta.snapshot_height = meta.monitor_height = monitor.height;
  meta.crop_rect = CropRect{0, 0, monitor.width, monitor.height};
  const auto& frames = call.client()->media().frame_store();
  meta.frame_seq = (frames ? frames->latest_seq() : std::nullopt).value_or(1);
  meta.refresh_rate = std::max<std::uint32_t>(call.target().refresh_rate, 30);
  snapshots.store.insert(meta);
  return meta;
}

}  // namespace tavo::remote::mcp_core::tools
