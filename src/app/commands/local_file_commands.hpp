#pragma once
// This device's own files as the page browses them, and pulls of a host's files into
// them. Everything stays inside the browse base (local_files.hpp): folders are opened
// beneath it with no link followed, so a link swapped in while a command runs makes it
// fail instead of reaching outside; folders made here are private (0700), and the base
// itself is never deleted. A pull never replaces a local file: a name already taken gets
// the first free numbered copy ("report (1).pdf").

#include <span>
#include <string_view>

#include "app/commands/async_body.hpp"
#include "app/commands/local_files.hpp"
#include "base/result.hpp"
#include "proto/records/entries.hpp"

namespace tavo::app::commands {

/// The listing of `folder` (target "local"): entries not starting with "." in their own
/// kind (a link is listed as a link), folders first, then by lower-cased name. "unable to
/// read {path}: {error}"; a link met beneath the base: "PATH_TRAVERSAL_FORBIDDEN: ...".
Result<proto::records::RemoteFilesListing> list_local_folder(const BrowseFolder& folder);

/// Creates the folder `path` (trimmed) with its missing parents, each 0700. "invalid
/// directory path" for a blank text or a root; "PATH_TRAVERSAL_FORBIDDEN: ..." outside the
/// base; the system's text otherwise.
Result<void> create_local_folder(std::string_view path, const std::filesystem::path& data_dir);

/// Deletes the file, link or whole folder `path` (trimmed). "refusing to delete root
/// path" for a blank text or a root; "refusing to delete the browse folder itself" for the
/// base; "PATH_TRAVERSAL_FORBIDDEN: ..." outside it; the system's text otherwise.
Result<void> delete_local_entry(std::string_view path, const std::filesystem::path& data_dir);

/// `list_local_files`, `create_local_dir`, `delete_local_file`, `pull_remote_file_to_local`.
std::span<const AsyncBodyEntry> local_file_async_bodies();

}  // namespace tavo::app::commands
