#pragma once
// The 41 tools an agent is offered, in their fixed order: each one's definition as
// tools/list shows it (name, description, behaviour hints, the input schema written from
// its argument table), and the classes the engine and its transports decide by: which
// tools change state (they get an automatic idempotency key), which are audited, which need
// an end-to-end encrypted session, and which only read (a transport may send their calls
// again). All of it is read from the tools' declarations (tool.hpp).
// The hints are advice to the agent; the engine never decides by them.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "remote/mcp_core/tools/registry.hpp"

namespace tavo::remote::mcp_core {

/// How many tools the list holds (41).
#define TAVO_COUNT_MCP_TOOL(name) +1
inline constexpr std::size_t kMcpToolCount = 0 TAVO_MCP_TOOLS(TAVO_COUNT_MCP_TOOL);
#undef TAVO_COUNT_MCP_TOOL

/// The catalogue's names in catalogue order ("tavo_list_devices" first, "tavo_system_act"
/// last).
const std::array<std::string_view, kMcpToolCount>& mcp_tool_names();

/// Whether `name` is a catalogue name, byte for byte.
bool is_catalogue_tool(std::string_view name);

/// The classes, by exact name; any other name is in none.
bool is_mutating_mcp_tool(std::string_view name);
bool should_audit_mcp_tool(std::string_view name);
bool is_sensitive_or_mutating_mcp_tool(std::string_view name);
/// A tool whose call only reads: the one a transport may send to an engine again.
bool is_read_only_mcp_tool(std::string_view name);

/// One definition: {"annotations", "description", "inputSchema", "name"}. An object
/// `properties` gains the "idem_key" property; `required` keeps its order.
boost::json::value tool_def(std::string_view name, std::string_view description, bool read_only, bool destructive,
                            bool open_world, boost::json::value properties, std::vector<std::string_view> required);

/// The 41 definitions in catalogue order, built afresh.
std::vector<boost::json::value> build_mcp_tool_definitions();

/// The same list, built once: the catalogue never changes while the program runs.
const boost::json::array& mcp_tool_definitions();

/// The catalogue tool a mistyped or guessed name most likely means: a fixed alias table
/// first, then the nearest name by edit distance (characters, at most 6). None for a
/// blank name or when nothing is near.
std::optional<std::string_view> suggest_closest_mcp_tool(std::string_view name);

}  // namespace tavo::remote::mcp_core
