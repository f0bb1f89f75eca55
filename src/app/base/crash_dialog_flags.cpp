#include "app/base/crash_dialog_flags.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace tavo::app {

namespace {

std::atomic<bool> crash_dialog_only_mode{false};
std::atomic<bool> allow_exit{false};

struct CrashDialogFile {
  std::mutex lock;
  std::optional<std::string> path;
};

CrashDialogFile& crash_dialog_file() {
  static CrashDialogFile file;
  return file;
}

}  // namespace

void enter_crash_dialog_mode(std::string file) {
  {
    auto& slot = crash_dialog_file();
    std::lock_guard lock(slot.lock);
    if (!slot.path) slot.path = std::move(file);
  }
  crash_dialog_only_mode.store(true, std::memory_order_release);
  allow_exit.store(true, std::memory_order_release);
}

bool is_crash_dialog_mode() { return crash_dialog_only_mode.load(std::memory_order_acquire); }

std::optional<std::string> explicit_crash_dialog_file() {
  auto& slot = crash_dialog_file();
  std::lock_guard lock(slot.lock);
  return slot.path;
}

bool allow_app_exit() { return allow_exit.load(std::memory_order_acquire); }

void set_allow_app_exit() { allow_exit.store(true, std::memory_order_release); }

}  // namespace tavo::app
