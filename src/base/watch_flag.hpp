#pragma once
// A latest-value switch that starts false: the stop signal of a background service. The
// owner sets it; the service reads it and subscribes a waker to hear every change. Shared
// by both through a shared_ptr, so a service never sees its signal vanish.

#include <atomic>
#include <memory>

#include "base/waker.hpp"

namespace tavo {

class WatchFlag {
 public:
  bool value() const { return value_.load(std::memory_order_acquire); }
  /// Stores `v` and pokes every listener (also when the value did not change).
  void set(bool v) {
    value_.store(v, std::memory_order_release);
    notifier_.notify();
  }
  [[nodiscard]] Notifier::Subscription subscribe(const std::shared_ptr<Waker>& waker) {
    return notifier_.subscribe(waker);
  }

 private:
  std::atomic<bool> value_{false};
  Notifier notifier_;
};

}  // namespace tavo
