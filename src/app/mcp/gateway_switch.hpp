#pragma once
// Two small pieces of process-wide state of the program's MCP side: the gateway switch
// (whether the loopback gateway hands requests to the engine; it mirrors the local MCP
// policy's "gateway_enabled" and starts off, like the policy), and the one-time PINs a
// standard-input bridge receives for a device through an inherited descriptor, which the
// next connect of that device takes. Any thread may call these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::app {

/// The gateway switch: off until the policy says otherwise.
bool mcp_gateway_enabled();
/// Whether the switch was filled from the policy (or set) in this process.
bool mcp_gateway_policy_loaded();
/// Sets the switch and marks it loaded, in force for the gateway's next request.
void set_mcp_gateway_enabled_flag(bool enabled);
/// Takes the switch from the local policy of `data_dir`.
void sync_mcp_gateway_enabled_from_disk(const std::filesystem::path& data_dir);
/// The same, unless the switch was loaded already.
void load_mcp_gateway_policy_once(const std::filesystem::path& data_dir);

/// Keeps `pin` for the next connect of `host_id`, replacing an earlier one. Never stored.
void add_ephemeral_fd_pin(std::string host_id, std::string pin);
/// Takes the PIN kept for exactly `host_id` (byte for byte), if any; a second take finds
/// none.
std::optional<std::string> take_ephemeral_fd_pin(std::string_view host_id);

}  // namespace tavo::app
