#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {

McpToolBody find_tool_body(std::string_view) { return nullptr; }

}  // namespace tavo::remote::mcp_core
