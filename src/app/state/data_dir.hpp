#pragma once
// The application's forwarders to the vault for its data directory and saved hosts.

#include <filesystem>
#include <vector>

#include "remote/vault/bookmarks.hpp"

namespace tavo::app {

/// The data directory of builds without a platform data directory (the vault's resolver).
std::filesystem::path resolve_remote_data_dir();

/// Saves the bookmarks to "hosts.json" of `data_dir` through the vault, secrets sealed.
/// Error: the save's.
Result<void> save_bookmarks(const std::filesystem::path& data_dir,
                            const std::vector<remote::vault::SavedHostBookmark>& bookmarks);

}  // namespace tavo::app
