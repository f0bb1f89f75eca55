#include "remote/mcp_core/ui_tree.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>

#include "base/utf8.hpp"

namespace tavo::remote::mcp_core {
namespace {

using proto::records::RemoteNodeKind;

bool contains_folded(std::string_view field, std::string_view lowered_part) {
  return ascii_lower(field).find(lowered_part) != std::string::npos;
}

std::optional<std::string> selector_part(const McpArgs& args, std::string_view key) {
  const auto trimmed = args.trimmed(key);
  if (!trimmed) return std::nullopt;
  return ascii_lower(*trimmed);
}

boost::json::object common_node_json(const UiNodeSummary& node, UiMonitor monitor) {
  const auto c = ui_node_center(node.bounds, monitor);
  return boost::json::object{
      {"id", node.id},
      {"role", node.role},
      {"title", node.title},
      {"value", node.value},
      {"bounds", boost::json::array{node.bounds[0], node.bounds[1], node.bounds[2], node.bounds[3]}},
      {"center", boost::json::array{c[0], c[1]}},
      {"clickable", node.clickable},
  };
}

}  // namespace

bool is_secret_ui_role(std::string_view role) {
  std::string letters;
  for (const char ch : ascii_lower(role)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) letters += ch;
  }
  return letters.find("password") != std::string::npos || letters.find("securetext") != std::string::npos;
}

UiNodeSummary screen_safe_node(UiNodeSummary node) {
  if (is_secret_ui_role(node.role)) node.value = std::string(kRedactedValue);
  node.title = std::string(first_chars(node.title, kMaxUiTextChars));
  node.value = std::string(first_chars(node.value, kMaxUiTextChars));
  return node;
}

bool is_headless_target(const proto::records::RemoteTargetSummary& target) {
  return target.capabilities.node_kind == RemoteNodeKind::LinuxServer || target.resolution.first == 0;
}

bool is_touch_target(const proto::records::RemoteTargetSummary& target) {
  const auto kind = target.capabilities.node_kind;
  return kind == RemoteNodeKind::TavoVmInstance || kind == RemoteNodeKind::AndroidDevice ||
         kind == RemoteNodeKind::HarmonyOsMobile;
}

UiMonitor ui_monitor_size(std::uint32_t reply_width, std::uint32_t reply_height,
                          const proto::records::RemoteTargetSummary& target) {
  return UiMonitor{std::max({reply_width, target.resolution.first, 1u}),
                   std::max({reply_height, target.resolution.second, 1u})};
}

std::array<std::uint32_t, 2> ui_node_center(const std::array<std::int32_t, 4>& bounds, UiMonitor monitor) {
  const auto axis = [](std::int64_t start, std::int64_t extent, std::uint32_t size) {
    const std::int64_t c = start + std::max<std::int64_t>(extent, 0) / 2;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(c, 0, std::int64_t{size} - 1));
  };
  return {axis(bounds[0], bounds[2], monitor.width), axis(bounds[1], bounds[3], monitor.height)};
}

std::int32_t ui_remote_axis(std::uint32_t pixel, std::uint32_t size) {
  return static_cast<std::int32_t>(std::round(static_cast<double>(pixel) * 65535.0 / static_cast<double>(size)));
}

UiSelector UiSelector::read(const McpArgs& args) {
  return UiSelector{selector_part(args, "text"), selector_part(args, "resource_id"),
                    selector_part(args, "content_desc")};
}

bool UiSelector::matches(const UiNodeSummary& node) const {
  if (text && !contains_folded(node.title, *text) && !contains_folded(node.value, *text)) return false;
  if (resource_id && !contains_folded(node.id, *resource_id)) return false;
  if (content_desc && !contains_folded(node.title, *content_desc) && !contains_folded(node.role, *content_desc) &&
      !contains_folded(node.value, *content_desc)) {
    return false;
  }
  return true;
}

bool ui_query_matches(std::string_view query, const UiNodeSummary& node) {
  return contains_folded(node.title, query) || contains_folded(node.value, query) || contains_folded(node.role, query);
}

boost::json::object ui_tree_node_json(const UiNodeSummary& node, UiMonitor monitor) {
  auto o = common_node_json(node, monitor);
  o["enabled"] = node.enabled;
  o["focused"] = node.focused;
  o["depth"] = node.depth;
  return o;
}

boost::json::object ui_found_node_json(const UiNodeSummary& node, UiMonitor monitor) {
  return common_node_json(node, monitor);
}

}  // namespace tavo::remote::mcp_core
