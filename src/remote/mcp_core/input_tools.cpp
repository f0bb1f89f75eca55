// The tools of one family: pointer, scroll, keyboard, paste, input release and action
// sequences.

#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {

std::span<const McpNamedToolBody> input_tool_bodies() { return {}; }

}  // namespace tavo::remote::mcp_core
