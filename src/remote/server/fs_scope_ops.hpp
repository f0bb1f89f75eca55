#pragma once
// File operations on paths resolved under the filesystem scope, done through handles: the
// scope's anchor is opened without following any link, and the rest of the path beneath
// it (openat2 with RESOLVE_BENEATH and no links, or a walk of O_NOFOLLOW opens where
// openat2 is missing). The resolution already resolved every existing link, so a link
// that appears afterwards (a local process swapping one in) makes the operation fail
// instead of leading out of the scope. Deletion and placement act on the opened parent
// folder by name. Blocking calls; texts are the operations' failure texts.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "proto/records/entries.hpp"
#include "remote/server/fs_scope.hpp"

namespace tavo::remote::server {

/// Prefix of the failure when the path changed between resolution and opening.
inline constexpr std::string_view kScopeChanged =
    "FILESYSTEM_SCOPE_DENIED: path changed while it was opened (link outside the checked path)";

/// Opens `below` (relative, no ".." pieces) beneath the folder `dirfd` without following
/// any link. Returns the errno on failure (EXDEV / ELOOP when a link was met).
std::expected<UniqueFd, int> open_beneath(int dirfd, const std::filesystem::path& below, int flags,
                                          mode_t mode = 0);

/// The same through a walk of O_NOFOLLOW opens, one piece at a time: what open_beneath
/// falls back to where the kernel has no openat2.
std::expected<UniqueFd, int> open_beneath_by_walk(int dirfd, const std::filesystem::path& below,
                                                  int flags, mode_t mode = 0);

/// Opens the scope anchor of `p` and then its target (`below`), or the target's parent
/// folder with `parent` set. Failure: the errno.
std::expected<UniqueFd, int> open_scoped(const ScopedHostPath& p, int flags, bool parent = false);

/// The entries of the folder `dirfd` (links not followed: a link to a folder is no
/// folder), folders first, then by lower-cased name; paths "prefix/name" ("/name" for
/// the prefix "/"). `hide_dot` skips names beginning with ".". Failure: the errno.
std::expected<std::vector<proto::records::RemoteFileEntry>, int> list_dir_entries_at(
    int dirfd, std::string_view display_prefix, bool hide_dot);

/// Folders first, then by Unicode lower-cased name compared byte by byte; stable.
void sort_file_entries(std::vector<proto::records::RemoteFileEntry>& entries);

/// The entry for an opened object: `name`, `path` as given, size 0 for a folder.
proto::records::RemoteFileEntry entry_from_fd(int fd, std::string name, std::string path);

/// Lists the folder of `p`: "unable to read {current_path}: {error}" on failure.
Result<std::vector<proto::records::RemoteFileEntry>> scoped_list_dir(const ScopedHostPath& p,
                                                                    bool hide_dot);

/// Describes the target of `p` (links resolved); none when it cannot be opened or read.
std::optional<proto::records::RemoteFileEntry> scoped_stat(const ScopedHostPath& p);

/// Opens `below` beneath the folder `anchor` (O_PATH), making each missing folder on the
/// way with `mode`, each one beneath the folder opened before it. Failure: the errno.
std::expected<UniqueFd, int> create_dirs_beneath(int anchor, const std::filesystem::path& below, mode_t mode);

/// Creates the target folder and its missing parents beneath the anchor.
/// "cannot recreate root directory" for the root; "unable to create directory: {}".
Result<void> scoped_create_dir(const ScopedHostPath& p);

/// Where removing an entry failed, and the errno.
struct RemoveFailure {
  enum class Stage : std::uint8_t { not_found, folder, link, file };
  Stage stage;
  int err;
};

/// Removes the entry `name` of the opened folder `parent_fd`: a folder with everything in
/// it (no link inside followed), a link itself, never its target.
std::expected<void, RemoveFailure> remove_entry_at(int parent_fd, const std::string& name);

/// Removes the target (a folder with its contents; a link itself, never its target)
/// through its opened parent folder. Run ensure_safe_delete_target before it.
/// "not found: {}", "unable to delete folder: {}", "unable to delete symlink: {}",
/// "unable to delete file: {}".
Result<void> scoped_delete(const ScopedHostPath& p);

/// How a staged file reaches its place: copied (the staged file stays) or moved (renamed
/// into place where both folders share a file system, else copied; the caller removes it).
enum class PlaceBy : std::uint8_t { copy, move };

/// Places `staged` in the destination folder `dest` (created when missing) under
/// `file_name`, replacing an existing file of that name at once, so the name never shows
/// a partial file. A copy goes through a unique ".tavo-upload-{uuid}.part" file; the new
/// file is synced before the rename and the folder after it. A moved file gets the mode a
/// new file gets (0666 less the umask). Answers the controller-facing path of the placed file.
Result<std::string> scoped_place_file(const ScopedHostPath& dest, const std::filesystem::path& staged,
                                      std::string_view file_name, PlaceBy how = PlaceBy::copy);

/// Copies the bytes of `from` (from its position to its end) to `to` at its position,
/// in the kernel where it can; 0, or the errno of the failure.
int copy_file_bytes(int from, int to);

/// The file name an uploaded file gets: the final component of `file_name` when it is valid
/// UTF-8 and not empty, "." or ".."; else "shared-file.bin".
std::string placed_file_name(std::string_view file_name);

/// Reads up to `out.size()` bytes at `offset` into `out` (fewer at the end of the file):
/// the count read, or the system's error text.
Result<std::size_t> read_at_into(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

/// A regular file opened for reading, kept open for the life of a download.
struct OpenedFile {
  UniqueFd fd;
  std::string file_name;
  std::uint64_t size = 0;
};

/// Opens the target of `p` for reading: "target path is not a downloadable file" for the
/// root and for anything but a regular file.
Result<OpenedFile> scoped_open_for_download(const ScopedHostPath& p);

}  // namespace tavo::remote::server
