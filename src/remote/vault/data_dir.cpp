#include "remote/vault/data_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace tavo::remote::vault {
namespace {

std::filesystem::path choose() {
  if (const char* dir = std::getenv("TAVO_REMOTE_DATA_DIR"); dir && *dir) return dir;
  for (const char* var : {"HOME", "APPDATA"}) {
    if (const char* base = std::getenv(var)) {
      return std::filesystem::path(base) / ".config" / "tavo-remote";
    }
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ".config" / "tavo-remote";
}

// Creates each missing folder of `dir` with mode 0700: the data directory holds keys.
void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    ::mkdir(partial.c_str(), 0700);  // EEXIST and other failures are fine here
  }
}

}  // namespace

std::filesystem::path resolve_remote_data_dir() {
  auto dir = choose();
  create_private_dirs(dir);
  return dir;
}

}  // namespace tavo::remote::vault
