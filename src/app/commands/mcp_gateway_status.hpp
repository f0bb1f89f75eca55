#pragma once
// What the page shows of the loopback MCP gateway: whether it runs, where, and the
// ready-made client snippets for the standard-input bridge and for HTTP; and the two
// switches the page may change (the gateway switch, kept in the local MCP policy, and
// whether an agent may take the operate mode, kept by the engine).
//
// The token and port files are app/mcp's; a gateway port of 0 means none is listening.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::app {
class McpEngineSlot;
class McpGatewaySwitch;
}

namespace tavo::app::commands {

struct RemoteMcpGatewayStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::string http_url;
  std::string protocol_version;
  std::uint64_t tool_count = 0;
  bool allow_agent_operate = true;
  std::string stdio_config_json;
  std::string http_config_json;
};

/// The standard-input client snippet, indented: the program started with "--mcp" on this
/// program's data directory (absolute, in "env"); "tavo-remote" when its path is unknown.
std::string mcp_stdio_config_json(const std::optional<std::string>& executable,
                                  const std::filesystem::path& data_dir);

/// The HTTP client snippet, indented: the gateway's address and the bearer token.
std::string mcp_http_config_json(std::string_view http_url, std::string_view token);

/// The status with the gateway listening on `gateway_port` (0: not listening). Creates
/// the token file when it is missing or invalid, and loads `gateway_switch` from the
/// local policy if nothing has yet. Whether an agent may operate: the engine's switch,
/// without an engine the stored one.
RemoteMcpGatewayStatus mcp_gateway_status(const std::filesystem::path& data_dir, const McpEngineSlot& engines,
                                          McpGatewaySwitch& gateway_switch, std::uint16_t gateway_port);

/// Stores the gateway switch in the local MCP policy under the data directory's migrate
/// lock (the policy's other switches kept), then sets `gateway_switch`, in force at once.
/// Error: the save's ("SAVE_FAILED: ... was not saved: ..."); the switch then stays as the
/// file has it.
Result<void> set_mcp_gateway_enabled(const std::filesystem::path& data_dir, McpGatewaySwitch& gateway_switch,
                                     bool enabled);

/// Lets an agent take the operate mode, or not, through the engine; without one, stored in
/// the local MCP policy for the engine the next run makes. Error as above.
Result<void> set_mcp_allow_operate(const std::filesystem::path& data_dir, const McpEngineSlot& engines, bool allow);

/// The human's pause of one host (trimmed id) or, for a blank id, "*" or "__global__", of
/// every host: the engine's control state of it afterwards. Without an engine only the
/// global pause can be kept (in the local MCP policy), and the answer says what is stored:
/// {"mode":"view","paused":...,"holder":"none","epoch":1}, paused false for a host.
/// Error: the save's; the engine's global pause holds even then (see ui_set_human_pause).
Result<boost::json::object> set_mcp_human_pause(const std::filesystem::path& data_dir, const McpEngineSlot& engines,
                                                std::string_view host_id, bool paused);

/// The engine's control states of the hosts; none without an engine.
boost::json::array get_mcp_control_states(const McpEngineSlot& engines);

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::RemoteMcpGatewayStatus> = FieldTable{
    required("running", &app::commands::RemoteMcpGatewayStatus::running),
    required("port", &app::commands::RemoteMcpGatewayStatus::port),
    required("http_url", &app::commands::RemoteMcpGatewayStatus::http_url),
    required("protocol_version", &app::commands::RemoteMcpGatewayStatus::protocol_version),
    required("tool_count", &app::commands::RemoteMcpGatewayStatus::tool_count),
    required("allow_agent_operate", &app::commands::RemoteMcpGatewayStatus::allow_agent_operate),
    required("stdio_config_json", &app::commands::RemoteMcpGatewayStatus::stdio_config_json),
    required("http_config_json", &app::commands::RemoteMcpGatewayStatus::http_config_json),
};
template <>
inline constexpr std::string_view record_name<app::commands::RemoteMcpGatewayStatus> = "RemoteMcpGatewayStatus";

}  // namespace tavo::json
