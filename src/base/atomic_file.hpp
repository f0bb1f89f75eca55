#pragma once
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace tavo {

struct AtomicWriteOptions {
  /// Owner-only permissions (0600) for files that hold secrets; else 0644.
  bool owner_only = false;
  /// The temporary file's name in the same folder; empty picks a unique one.
  std::string_view temp_name = {};
};

/// Writes `data` to a temporary file in the folder of `path`, flushes it to disk and
/// renames it over `path`, so readers see the old or the new content, never a mix.
/// On failure the temporary file is removed and `path` is untouched.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               AtomicWriteOptions options = {});

/// Reads a whole file of at most `max_bytes` bytes; a larger file is an error.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tavo
