#pragma once
// The file steps of the core library, with their failures as Io errors: reading a bounded
// UTF-8 text file, and replacing a file atomically (parent folders created first).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavo::core {

/// The whole file as text. Io errors: the system's failure, a file larger than
/// `max_bytes`, or text that is not UTF-8. With `follow_links` false a symbolic link is
/// refused (ELOOP) rather than read through.
CoreResult<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes,
                                       bool follow_links = true);

/// Creates the missing parent folders, then replaces `path` with `text` through a
/// temporary file in the same folder.
CoreResult<void> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tavo::core
