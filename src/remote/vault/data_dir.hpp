#pragma once
#include <filesystem>

namespace tavo::remote::vault {

/// The environment variable that names the data directory.
inline constexpr const char* kDataDirEnv = "TAVO_REMOTE_DATA_DIR";

/// The data directory: `TAVO_REMOTE_DATA_DIR` when set and not empty; else
/// ".config/tavo-remote" under `HOME` (when set, even empty), else under `APPDATA`,
/// else under the system's temporary directory. Created (parents too, mode 0700 for
/// what it creates); a failure to create it is ignored here and shows at first use.
std::filesystem::path resolve_remote_data_dir();

}  // namespace tavo::remote::vault
