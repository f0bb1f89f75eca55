// The tools of one family: screen captures and the display list.

#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {

std::span<const McpNamedToolBody> capture_tool_bodies() { return {}; }

}  // namespace tavo::remote::mcp_core
