#pragma once
// The host and target a tool call works on, and whether that target lets an agent act.

#include <string_view>

#include "proto/records/targets.hpp"
#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core {

struct McpResolvedTarget {
  McpClient client;
  proto::records::RemoteTargetSummary target;
};

/// Whether `target` lets an agent act with `permission` ("terminal_exec", "file_read",
/// "file_write", "screen_capture", "gui_input"). Closed: a target without an MCP record
/// counts as not enabled, and any other permission name as not granted (MCP_SCOPE_DENIED).
/// A screen right the host would grant but cannot, because it shares no screen now, is
/// refused as SCREEN_NOT_SHARED (retryable: the host's user can share it again).
McpResult<void> check_target_mcp_scope(const proto::records::RemoteTargetSummary& target, std::string_view permission);

}  // namespace tavo::remote::mcp_core
