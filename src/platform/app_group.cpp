#include "platform/app_group.hpp"

#include <cstdlib>
#include <mutex>

#include "base/atomic_file.hpp"

namespace tavo::platform {
namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_fixed;

std::optional<std::filesystem::path> from_environment() {
  auto env = [](const char* name) -> std::optional<std::filesystem::path> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::filesystem::path(v);
  };
  if (auto d = env("TAVO_APP_GROUP_DIR")) return d;
  if (auto d = env("XDG_RUNTIME_DIR")) return *d / kAppGroupId;
  if (auto d = env("HOME")) return *d / ".cache" / "tavo-app-groups" / kAppGroupId;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_group_container() {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(g_mu);
    dir = g_fixed;
  }
  if (!dir) dir = from_environment();
  if (!dir) return std::nullopt;
  if (!create_private_directories(*dir)) return std::nullopt;
  return dir;
}

void set_app_group_container(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_mu);
  g_fixed = std::move(dir);
}

}  // namespace tavo::platform
