#include "proto/policy/display_version.hpp"

#include <mutex>

namespace tavo::proto::policy {
namespace {

std::mutex g_lock;
std::string g_native;  // empty: none registered

}  // namespace

void register_native_build_version(std::string_view version) {
  std::lock_guard lock(g_lock);
  g_native = std::string(version);
}

std::string app_display_version() {
  std::lock_guard lock(g_lock);
  return g_native.empty() ? std::string("0.1.8") : g_native;
}

}  // namespace tavo::proto::policy
