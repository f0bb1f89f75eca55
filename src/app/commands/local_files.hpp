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

namespace tavo::app {
class RemoteAppState;
}

namespace tavo::app::commands {

inline constexpr std::string_view kUploadsDir = "uploads";
/// The staged name of a package whose given name has no usable last component.
inline constexpr std::string_view kDefaultPackageFileName = "package.apk";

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
                                                       const RemoteAppState& state);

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
