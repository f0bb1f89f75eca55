#pragma once
// The folder of this device that the page browses (downloads from a host, files to send)
// and the agent's transfer folder lies in: "Documents" in the home folder, else in the data
// directory. A path is resolved inside it with every link followed and opened beneath it
// with none followed, so a link swapped in after the check fails the open instead of
// leading out of the folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tavo::app {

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

}  // namespace tavo::app
