#pragma once
// A service of this process that tests (or the platform) can install, made on first use
// when nothing was installed.

#include <memory>
#include <mutex>
#include <utility>

namespace tavo::platform {

template <class T>
class Installed {
 public:
  /// The installed service, else the one `make()` gives, made once and kept.
  template <class Make>
  std::shared_ptr<T> get(Make&& make) {
    std::lock_guard lock(mu_);
    if (!fixed_) {
      fixed_ = true;
      value_ = make();
    }
    return value_;
  }
  /// What is installed or was made, without making anything (null when nothing is).
  std::shared_ptr<T> current() {
    std::lock_guard lock(mu_);
    return value_;
  }
  /// Installs `value`; with `fixed` false the next use makes the default again.
  void set(std::shared_ptr<T> value, bool fixed) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    fixed_ = fixed;
  }
  /// Installs `value` for good and hands back what was in use (null when nothing was made
  /// yet): the caller ends the old service outside the lock.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    fixed_ = true;
    return std::exchange(value_, std::move(value));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<T> value_;
  bool fixed_ = false;
};

}  // namespace tavo::platform
