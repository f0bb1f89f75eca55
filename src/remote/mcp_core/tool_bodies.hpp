#pragma once
// The bodies of the tools this build has, by catalogue name (the executor dispatches to
// them; names without a body answer NOT_BUILT).

#include <string_view>

#include "remote/mcp_core/tool_call.hpp"

namespace tavo::remote::mcp_core {

/// The body of catalogue tool `name`, or null when this build has none.
McpToolBody find_tool_body(std::string_view name);

}  // namespace tavo::remote::mcp_core
