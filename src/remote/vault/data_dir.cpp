#include "remote/vault/data_dir.hpp"

#include <cstdlib>
#include <system_error>

#include "base/atomic_file.hpp"

namespace tavo::remote::vault {
namespace {

std::filesystem::path choose() {
  if (const char* dir = std::getenv(kDataDirEnv); dir && *dir) return dir;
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

}  // namespace

std::filesystem::path resolve_remote_data_dir() {
  auto dir = choose();
  (void)create_private_directories(dir);  // a failure shows at the first use
  return dir;
}

}  // namespace tavo::remote::vault
