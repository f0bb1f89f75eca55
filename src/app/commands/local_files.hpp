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

#include "app/base/browse_folder.hpp"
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
