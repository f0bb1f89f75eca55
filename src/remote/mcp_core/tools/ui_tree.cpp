// tavo_ui_tree: the target's semantic accessibility or window tree, password fields
// hidden, each node with its centre, filtered by an optional query, with a snapshot token
// for the monitor the tree showed.

#include <algorithm>

#include "base/utf8.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/mcp_core/tools/ui_tree_reads.hpp"

namespace tavo::remote::mcp_core::tools {
namespace ui_tree {
namespace {

constexpr McpArg kArgs[] = {
    arg::host_id(),
    arg::target_id(),
    arg::text("query", "Optional case-insensitive filter matching role, title, or value"),
    arg::flag("clickable_only"),
    arg::integer("max_depth", 1, 12),
    arg::integer("max_nodes", 8, 256),
};

boost::asio::awaitable<McpToolOutcome> run(McpToolCall& call) {
  const McpArgs& args = call.args;
  const auto depth = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(args.whole("max_depth").value_or(8), 1, 12));
  const auto nodes =
      static_cast<std::uint16_t>(std::clamp<std::uint64_t>(args.whole("max_nodes").value_or(128), 8, 256));
  const bool clickable_only = args.flag("clickable_only") == true;
  std::optional<std::string> query;
  if (auto q = args.trimmed("query")) query = ascii_lower(*q);

  auto tree = co_await read_tree(call.client(), call.target().id, depth, nodes, clickable_only);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const UiMonitor monitor = ui_monitor_size(tree->monitor_width, tree->monitor_height, call.target());
  const SnapshotMeta meta = issue_ui_snapshot(call, monitor);
  boost::json::array listed;
  for (const auto& n : tree->nodes) {
    if (!query || ui_query_matches(*query, n)) listed.push_back(ui_tree_node_json(n, monitor));
  }
  const std::size_t count = listed.size();
  co_return tool_ok(boost::json::object{{"snapshot_token", meta.token},
                                        {"epoch", meta.epoch},
                                        {"root_window", tree->root_window},
                                        {"monitor_width", monitor.width},
                                        {"monitor_height", monitor.height},
                                        {"count", count},
                                        {"truncated", tree->truncated},
                                        {"nodes", std::move(listed)}});
}

}  // namespace
}  // namespace ui_tree

extern const McpTool ui_tree_tool{
    .name = "tavo_ui_tree",
    .description =
        "Queries the semantic accessibility / window UI tree (macOS AXUIElement, Windows Win32, TaVoVM "
        "Android uiautomator) with password fields redacted, issuing a snapshot_token and element 'center' "
        "coordinates.",
    .hints = {.read_only = true},
    .classes = kReadsHost,
    .args = ui_tree::kArgs,
    .resolves_host = true,
    .gate = McpGate::not_paused,
    .screen = {.headless = "headless server has no GUI semantic tree; use tavo_exec_command or tavo_term_*",
               .no_tree = "target does not expose semantic accessibility tree (supports_a11y_tree=false); use "
                          "tavo_screen_capture or terminal tools"},
    .scope = "screen_capture",
    .body = ui_tree::run,
};

}  // namespace tavo::remote::mcp_core::tools
