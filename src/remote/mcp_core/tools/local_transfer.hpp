#pragma once
// The local side of the agent's transfers: files come from and go to the one transfer
// folder the backend host opens, beneath which every checked path is opened again at use,
// so that a link swapped in after the check fails the open instead of leading elsewhere.

#include <filesystem>
#include <string>
#include <string_view>

#include "remote/mcp_core/backend_host.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/local_paths.hpp"

namespace tavo::remote::mcp_core::tools {

struct CheckedLocalPath {
  McpTransferFolder folder;
  LocalTransferPath path;
};

/// `text` checked against the transfer folder's policy (IO_ERROR when there is no folder;
/// the policy's errors as they are).
McpResult<CheckedLocalPath> check_local_path(McpBackendHost& backend, std::string_view text, bool allow_missing);

/// A failure to open what was checked: a link met on the way is the folder's scope
/// (FILESYSTEM_SCOPE_DENIED), any other errno IO_ERROR naming `shown`.
McpStructuredError open_error(int err, const std::filesystem::path& shown);

}  // namespace tavo::remote::mcp_core::tools
