// The tools of one family: remote files, transfers and tunnels.

#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {

std::span<const McpNamedToolBody> file_tool_bodies() { return {}; }

}  // namespace tavo::remote::mcp_core
