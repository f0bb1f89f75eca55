#pragma once
// What the agent's UI-tree tools make of a host's accessibility tree: the monitor size a
// reply stands for, each node's centre and its remote input position, the selectors that
// pick a node, and the node objects an agent receives. A host's node texts are hostile:
// a password or secure text field keeps its geometry but never its value, and titles and
// values are cut before anything else looks at them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proto/records/entries.hpp"
#include "proto/records/targets.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::mcp_core {

using proto::records::UiNodeSummary;

/// The longest title or value an agent receives, in characters.
inline constexpr std::size_t kMaxUiTextChars = 1024;
inline constexpr std::string_view kRedactedValue = "[REDACTED]";

/// Whether a role names a password or secure text field ("password" or "secure text" in
/// any ASCII case, with or without separators: "AXSecureTextField", "PasswordBox").
bool is_secret_ui_role(std::string_view role);
/// The node as an agent may see it: the value of a secret field replaced, the title and
/// value cut to kMaxUiTextChars characters.
UiNodeSummary screen_safe_node(UiNodeSummary node);

/// Headless: node kind "linux_server" or a resolution width of 0.
bool is_headless_target(const proto::records::RemoteTargetSummary& target);
/// Touch: node kinds "tavo_vm_instance", "android_device", "harmony_os_mobile".
bool is_touch_target(const proto::records::RemoteTargetSummary& target);

struct UiMonitor {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
/// Per axis the largest of the reply's monitor size, the target's resolution and 1.
UiMonitor ui_monitor_size(std::uint32_t reply_width, std::uint32_t reply_height,
                          const proto::records::RemoteTargetSummary& target);
/// x + max(w, 0) / 2 and y + max(h, 0) / 2, held to 0..size - 1 on each axis.
std::array<std::uint32_t, 2> ui_node_center(const std::array<std::int32_t, 4>& bounds, UiMonitor monitor);
/// A centre pixel as a remote input coordinate: pixel * 65535 / size, rounded half away
/// from zero (1919 of 1920 gives 65501).
std::int32_t ui_remote_axis(std::uint32_t pixel, std::uint32_t size);

/// The agent's selector: "text", "resource_id", "content_desc", each a JSON string
/// trimmed and ASCII lower-cased; absent when missing, not a string or blank.
struct UiSelector {
  std::optional<std::string> text;
  std::optional<std::string> resource_id;
  std::optional<std::string> content_desc;

  static UiSelector read(const McpArgs& args);
  bool empty() const { return !text && !resource_id && !content_desc; }
  /// Every present part is contained (ASCII case ignored) in its fields: text in the title
  /// or value, resource_id in the id, content_desc in the title, role or value.
  bool matches(const UiNodeSummary& node) const;
};

/// Whether a query (already trimmed and lower-cased) is contained in the node's title,
/// value or role, ASCII case ignored.
bool ui_query_matches(std::string_view query, const UiNodeSummary& node);

/// {"id", "role", "title", "value", "bounds", "center", "enabled", "focused", "clickable",
/// "depth"}: a node of a tree listing.
boost::json::object ui_tree_node_json(const UiNodeSummary& node, UiMonitor monitor);
/// {"id", "role", "title", "value", "bounds", "center", "clickable"}: a node a wait found.
boost::json::object ui_found_node_json(const UiNodeSummary& node, UiMonitor monitor);

}  // namespace tavo::remote::mcp_core
