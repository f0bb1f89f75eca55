#pragma once
// The bodies of the tools this build has, by catalogue name (the executor dispatches to
// them; names without a body answer NOT_BUILT). Each family of tools lists its own.

#include <span>
#include <string_view>

#include "remote/mcp_core/tool_call.hpp"

namespace tavo::remote::mcp_core {

struct McpNamedToolBody {
  std::string_view name;
  McpToolBody body;
};

/// Devices and sessions: list, connect, disconnect, capabilities, mode, panels.
std::span<const McpNamedToolBody> device_tool_bodies();
/// Commands and terminals.
std::span<const McpNamedToolBody> terminal_tool_bodies();
/// Remote files, transfers and tunnels.
std::span<const McpNamedToolBody> file_tool_bodies();
/// Screen captures and the display list.
std::span<const McpNamedToolBody> capture_tool_bodies();
/// Pointer, scroll, keyboard, paste, input release and action sequences.
std::span<const McpNamedToolBody> input_tool_bodies();
/// System state and actions, clipboard, UI tree, UI waits and semantic actions.
std::span<const McpNamedToolBody> system_tool_bodies();

/// The body of catalogue tool `name`, or null when this build has none.
McpToolBody find_tool_body(std::string_view name);

}  // namespace tavo::remote::mcp_core
