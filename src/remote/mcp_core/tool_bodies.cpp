// Finding a tool's body among the families.

#include "remote/mcp_core/tool_bodies.hpp"

#include <algorithm>

namespace tavo::remote::mcp_core {

McpToolBody find_tool_body(std::string_view name) {
  for (const auto family : {device_tool_bodies(), terminal_tool_bodies(), file_tool_bodies(), capture_tool_bodies(),
                            input_tool_bodies(), system_tool_bodies()}) {
    const auto found = std::ranges::find(family, name, &McpNamedToolBody::name);
    if (found != family.end()) return found->body;
  }
  return nullptr;
}

}  // namespace tavo::remote::mcp_core
