#pragma once
// The small files of the data directory never fail towards their callers: a file that
// cannot be read counts as absent, and a write that fails leaves the old file in place.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::app {

/// The whole file, or none when it is missing, unreadable or larger than `max_bytes`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

/// Replaces the file atomically with mode 0600 (a crash mid-write keeps the old content);
/// a failure is dropped.
void write_small_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tavo::app
