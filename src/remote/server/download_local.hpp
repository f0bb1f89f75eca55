#pragma once
// Helpers of the host's file requests for hosts whose backend keeps its files in one
// folder: listing a folder, joining a controller's relative path under a root, and a
// safe file name for something a controller sends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/records/entries.hpp"
#include "remote/server/path_mapping.hpp"

namespace tavo::remote::server {

/// The entries of `dir` (links not followed), folders first, then by lower-cased name;
/// paths "{prefix}/{name}" ("/{name}" for the prefix "/"). "unable to read directory: {}".
Result<std::vector<proto::records::RemoteFileEntry>> list_local_dir_entries(
    const std::filesystem::path& dir, std::string_view display_prefix);

/// `relative` split at '/' and '\', pieces trimmed, empty and "." dropped, joined under
/// `root`; "path traversal is not allowed" for a ".." piece.
Result<ResolvedHostPath> resolve_sandbox_subpath(const std::filesystem::path& root,
                                                 std::string_view relative);

/// The final name of `name` with everything but letters, digits, ' ', '-', '.' and '_'
/// replaced by '_', trimmed of blanks and dots; "shared-file.bin" when nothing is left.
std::string sanitize_agent_file_name(std::string_view name);

}  // namespace tavo::remote::server
