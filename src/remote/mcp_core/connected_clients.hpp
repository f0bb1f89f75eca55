#pragma once
// Choosing among the backend's connected clients when a call names no host.

#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core {

/// The one client that is still connected (none when no host is); AMBIGUOUS_HOST
/// "multiple hosts are connected; specify 'host_id' explicitly" when several are.
McpResult<McpClient> only_connected_client(McpBackendHost& backend);

}  // namespace tavo::remote::mcp_core
