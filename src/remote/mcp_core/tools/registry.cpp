#include "remote/mcp_core/tools/registry.hpp"

#include <algorithm>

#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core {
namespace tools {
#define TAVO_DECLARE_TOOL(name) extern const McpTool name##_tool;
TAVO_MCP_TOOLS(TAVO_DECLARE_TOOL)
#undef TAVO_DECLARE_TOOL
}  // namespace tools

namespace {
#define TAVO_LIST_TOOL(name) &tools::name##_tool,
constexpr const McpTool* kRegistry[] = {TAVO_MCP_TOOLS(TAVO_LIST_TOOL)};
#undef TAVO_LIST_TOOL
}  // namespace

std::span<const McpTool* const> mcp_tool_registry() { return kRegistry; }

const McpTool* find_mcp_tool(std::string_view name) {
  const auto found = std::ranges::find(kRegistry, name, &McpTool::name);
  return found == std::end(kRegistry) ? nullptr : *found;
}

}  // namespace tavo::remote::mcp_core
