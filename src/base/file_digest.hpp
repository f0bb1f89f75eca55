#pragma once
// The SHA-256 of a whole file, read in fixed-size pieces, as file transfers announce and
// check it. Blocking: run it on the blocking pool.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tavo {

/// 64 lower-case hexadecimal digits; the system's error text when opening or reading fails
/// (a folder fails on reading: "Is a directory").
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

/// As `sha256_file_hex` for the bytes of an open descriptor, from offset 0 to its end. Reads
/// at explicit offsets, so the descriptor's own position is left where it was.
Result<std::string> sha256_fd_hex(int fd);

}  // namespace tavo
