#pragma once
// Files of this device that the page needs native help with: the folder it browses (for
// downloads from a host and files to send), packages it hands over in chunks so that they
// can be inspected or installed from a real file, and the launch link or package files the
// application was opened with before the page was ready.
//
// Staged uploads live in "uploads" in the data directory, one private folder per upload
// id; the install body removes one once its package is installed, and start-up clears
// the whole folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

inline constexpr std::string_view kUploadsDir = "uploads";
/// The staged name of a package whose given name has no usable last component.
inline constexpr std::string_view kDefaultPackageFileName = "package.apk";
/// The code of a refusal of a path outside the folders the page may use.
inline constexpr std::string_view kPathTraversalCode = "PATH_TRAVERSAL_FORBIDDEN";

/// A folder the page may use: its path as resolution answers it, and where it lies: the
/// browse base and the part beneath it (no "..", empty for the base itself).
struct BrowseFolder {
  std::filesystem::path path;
  std::filesystem::path base;
  std::filesystem::path below;
};

/// The folder the page browses for `dir`, inside the browse base: "Documents" in `home`
/// when that is a folder, else "Documents" in `data_dir` ("Downloads" inside it is created,
/// errors ignored). Blank text and "@home" give the base; "@downloads" and "@desktop" its
/// "Downloads" and "Desktop" folders when they exist, else the base. Any other text is
/// resolved against the base with every link followed and must stay inside it; the answer
/// is then canonical. Error "PATH_TRAVERSAL_FORBIDDEN: ..." naming the text otherwise.
Result<std::filesystem::path> resolve_local_browse_dir_from(std::optional<std::string_view> dir,
                                                            const std::optional<std::filesystem::path>& home,
                                                            const std::filesystem::path& data_dir);

/// The same with the home folder of HOME (unset or empty: none) and the state's data
/// directory. Every command that lists or writes local folders takes its folder here.
Result<std::filesystem::path> resolve_local_browse_dir(std::optional<std::string_view> dir,
                                                       const std::filesystem::path& data_dir);

/// `resolve_local_browse_dir_from` with where the folder lies.
Result<BrowseFolder> locate_local_browse_dir_from(std::optional<std::string_view> dir,
                                                  const std::optional<std::filesystem::path>& home,
                                                  const std::filesystem::path& data_dir);
Result<BrowseFolder> locate_local_browse_dir(std::optional<std::string_view> dir,
                                             const std::filesystem::path& data_dir);

/// A path as a listing gives it (absolute, or relative to the base; no folder aliases),
/// located inside the browse base as `resolve_local_browse_dir` does for other texts.
Result<BrowseFolder> locate_local_path(std::string_view text, const std::filesystem::path& data_dir);

/// The same for an entry taken as it is (to delete it): its folder is located, its last
/// name kept, so a link there stays the link and is never followed.
Result<BrowseFolder> locate_local_entry(std::string_view text, const std::filesystem::path& data_dir);

/// Opens `folder` (`flags` as for open; O_PATH for a handle to work beneath): the base as
/// it is, then the rest beneath it with no link followed, so a link swapped in after the
/// folder was resolved fails the open (EXDEV or ELOOP) instead of leading out of the base.
/// With `create` missing folders are made 0700 on the way. Failure: the errno.
std::expected<UniqueFd, int> open_browse_folder(const BrowseFolder& folder, int flags, bool create = false);

/// The text of a failure of `open_browse_folder` for `shown`: "PATH_TRAVERSAL_FORBIDDEN:
/// ..." for a link met beneath the base, else the system's text ("... (os error N)").
std::string browse_open_error(int err, const std::filesystem::path& shown);

/// The system's text for a failed file operation, as the page shows it.
std::string local_os_error(int err);

/// Writes one chunk of the package `file_name` of upload `upload_id`: truncating the file
/// when `reset`, else appending. The upload id keeps only ASCII letters, digits, "-" and
/// "_" ("invalid upload_id" when nothing is left); the file name's last component keeps
/// ASCII letters, digits, ".", "-" and "_", any other character becoming one "_". Folders
/// are made 0700 and the file 0600. Answers the staged file's path; a failing file
/// operation answers the system's text ("... (os error N)").
Result<std::filesystem::path> stage_local_package_chunk(const std::filesystem::path& data_dir,
                                                        std::string_view upload_id, std::string_view file_name,
                                                        std::span<const std::uint8_t> chunk, bool reset);

/// Removes the upload folder holding `staged` (a staged file or its folder). Only a path
/// that resolves inside the data directory's "uploads" is touched: a package the user
/// opened from elsewhere stays. True when a folder was removed.
bool remove_staged_upload(const std::filesystem::path& data_dir, const std::filesystem::path& staged);

/// Removes every staged upload (start-up: nothing staged by an earlier run is wanted).
void clear_staged_uploads(const std::filesystem::path& data_dir);

std::span<const SyncBodyEntry> local_file_bodies();

}  // namespace tavo::app::commands
