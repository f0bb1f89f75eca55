#pragma once
// Captures the panics reported while it lives, in place of the installed hook.
#include <mutex>
#include <vector>

#include "base/panic.hpp"

namespace tavo::testing {

class PanicRecorder {
 public:
  PanicRecorder() {
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      panics_.push_back(info);
    });
  }
  ~PanicRecorder() { set_panic_hook(previous_); }
  PanicRecorder(const PanicRecorder&) = delete;
  PanicRecorder& operator=(const PanicRecorder&) = delete;

  std::vector<PanicInfo> panics() {
    std::lock_guard lock(mutex_);
    return panics_;
  }

 private:
  PanicHook previous_;
  std::mutex mutex_;
  std::vector<PanicInfo> panics_;
};

}  // namespace tavo::testing
