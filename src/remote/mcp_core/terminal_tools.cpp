// The tools of one family: commands and terminals.

#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {

std::span<const McpNamedToolBody> terminal_tool_bodies() { return {}; }

}  // namespace tavo::remote::mcp_core
