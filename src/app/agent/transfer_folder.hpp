#pragma once
// The one folder of this device an agent's file transfers use: "MCP" inside the folder the
// page browses (Documents in the home folder). Nothing is configurable: a folder of the
// agent's choosing would widen what it reaches. Everything is opened beneath the browse
// folder with no link followed, so a link swapped in after a path was checked fails the
// open instead of leading out of the folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "remote/mcp_core/backend_host.hpp"

namespace tavo::app::agent {

inline constexpr std::string_view kMcpTransferFolderName = "MCP";

/// "MCP" in the browse folder of `home` (none: of `data_dir`), made 0700 when missing.
/// Failure: the system's text, or "PATH_TRAVERSAL_FORBIDDEN: ..." when a link stands in
/// its place.
Result<remote::mcp_core::McpTransferFolder> open_mcp_transfer_folder(const std::optional<std::filesystem::path>& home,
                                                                     const std::filesystem::path& data_dir);

}  // namespace tavo::app::agent
