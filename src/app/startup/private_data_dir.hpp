#pragma once
// The data directory holds keys, sessions and wake-up requests: it must be ours alone.

#include <filesystem>

#include "base/result.hpp"

namespace tavo::app::startup {

/// Makes `dir` ready as the data directory: created with its missing parents (mode 0700)
/// when absent; an existing one must be a directory of the effective user that neither
/// group nor others can write, and is narrowed to 0700 when its mode is looser.
/// Errors ("DATA_DIR: " and a text naming the directory and the reason): cannot be
/// created or opened, not a directory, another user's, writable by group or others, or
/// its mode cannot be set.
Result<void> prepare_private_data_dir(const std::filesystem::path& dir);

}  // namespace tavo::app::startup
