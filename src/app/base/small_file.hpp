#pragma once
// The small files of the data directory: a file that cannot be read counts as absent, and
// a write that fails leaves the old file in place and says why.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::app {

/// The whole file, or none when it is missing, unreadable or larger than `max_bytes`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

/// Replaces the file atomically with mode 0600 (a crash mid-write keeps the old content).
/// Error: "SAVE_FAILED: {path} was not saved: {cause}", for the user.
Result<void> write_small_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tavo::app
