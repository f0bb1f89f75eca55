/*
 * Settles where agent transfers live: it finds the browse folder, opens or makes the folder named
 * by kMcpTransferFolderName in it, and returns the canonical path with a function that opens
 * things below it.
 */
#include "app/agent/transfer_folder.hpp"

#include <fcntl.h>

#include <system_error>

#include "app/base/browse_folder.hpp"

namespace tavo::app::agent {

namespace fs = std::filesystem;

Result<remote::mcp_core::McpTransferFolder> open_mcp_transfer_folder(const std::optional<fs::path>& home,
                                                                     const fs::path& data_dir) {
  TRY(BrowseFolder browse, locate_local_browse_dir_from(std::nullopt, home, data_dir));
  const fs::path name(kMcpTransferFolderName);
  BrowseFolder folder{browse.path / name, browse.base, browse.below / name};
  // This must come before fs::canonical, which fails on a path that does not exist.
  auto made = open_browse_folder(folder, O_PATH | O_DIRECTORY | O_CLOEXEC, true);
  if (!made) return fail(browse_open_error(made.error(), folder.path));
  std::error_code ec;
  fs::path canonical = fs::canonical(folder.path, ec);
  if (ec) return fail(local_os_error(ec.value()));
  remote::mcp_core::McpTransferFolder out;
  out.path = std::move(canonical);
  // The folder is captured by value because the function outlives this call.
  out.open = [folder](const fs::path& below, int flags, bool create) {
    // Joining an empty path would append a trailing separator to both paths.
    if (below.empty()) return open_browse_folder(folder, flags, create);
    return open_browse_folder(BrowseFolder{folder.path / below, folder.base, folder.below / below}, flags, create);
  };
  return out;
}

}  // namespace tavo::app::agent
