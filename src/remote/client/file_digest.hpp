#pragma once
// The SHA-256 of a whole local file, as file transfers announce and check it. Blocking:
// run it on the blocking pool.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tavo::remote::client {

/// 64 lower-case hexadecimal digits; the system's error text when opening or reading
/// fails (a folder fails on reading: "Is a directory").
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tavo::remote::client
