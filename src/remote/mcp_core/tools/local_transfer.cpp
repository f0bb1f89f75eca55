#include "remote/mcp_core/tools/local_transfer.hpp"

#include <cerrno>
#include <system_error>

#include "base/utf8.hpp"

namespace tavo::remote::mcp_core::tools {

McpResult<CheckedLocalPath> check_local_path(McpBackendHost& backend, std::string_view text, bool allow_missing) {
  auto folder = backend.transfer_folder();
  if (!folder) {
    return std::unexpected(
        McpStructuredError::make("IO_ERROR", "MCP transfer folder is unavailable: " + folder.error(), false, false));
  }
  LocalPathPolicy policy{backend.data_dir(), folder->path};
  auto checked = validate_local_mcp_transfer_path(text, allow_missing, policy);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return CheckedLocalPath{std::move(*folder), std::move(*checked)};
}

McpStructuredError open_error(int err, const std::filesystem::path& shown) {
  if (err == EXDEV || err == ELOOP) {
    return McpStructuredError::make("FILESYSTEM_SCOPE_DENIED",
                                    "local path '" + to_utf8_lossy(shown.string()) +
                                        "' changed while it was opened (a link inside the MCP transfer folder)",
                                    false, false);
  }
  return McpStructuredError::make(
      "IO_ERROR", "unable to open " + to_utf8_lossy(shown.string()) + ": " + std::system_category().message(err), false,
      false);
}

}  // namespace tavo::remote::mcp_core::tools
