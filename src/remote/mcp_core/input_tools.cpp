// The tools of one family: pointer, keyboard, clipboard, system, UI tree and action sequences.

#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {

std::span<const McpNamedToolBody> input_tool_bodies() { return {}; }

}  // namespace tavo::remote::mcp_core
