// The tools of one family: system state and actions, clipboard, UI tree, UI waits and
// semantic actions.

#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {

std::span<const McpNamedToolBody> system_tool_bodies() { return {}; }

}  // namespace tavo::remote::mcp_core
