#pragma once
// A latest-value switch that starts false: the stop signal of a background service, of a
// server and its connections, or the end of a session. The owner sets or raises it; the
// workers read it and subscribe a waker to hear every change. Shared by both through a
// shared_ptr, so a worker never sees its signal vanish.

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
  /// Turns the flag on once: true the first time (listeners are poked); false when it
  /// was already on, changing nothing. Whichever of several endings comes first wins.
  bool raise() {
    if (value_.exchange(true, std::memory_order_acq_rel)) return false;
    notifier_.notify();
    return true;
  }
  [[nodiscard]] Notifier::Subscription subscribe(const std::shared_ptr<Waker>& waker) {
    return notifier_.subscribe(waker);
  }

 private:
  std::atomic<bool> value_{false};
  Notifier notifier_;
};

}  // namespace tavo
