#pragma once
// A session's outbound byte budget: what its queues hold for the peer and the writer has
// not yet taken. Charging never fails (one large reply may go over); a full budget makes
// producers that can wait (tunnel readers, terminal output, audio) wait, and refuses the
// replies a peer asks for (pong, close), so a peer that stops reading is cut instead of
// being queued for without limit.
//
// Concurrency: any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/waker.hpp"

namespace tavo {

class OutboundBudget {
 public:
  explicit OutboundBudget(std::size_t limit) : limit_(limit) {}

  void charge(std::size_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_acq_rel); }
  /// Gives `bytes` back; listeners hear of it when the budget stops being full.
  void release(std::size_t bytes) noexcept {
    const std::size_t before = used_.fetch_sub(bytes, std::memory_order_acq_rel);
    const std::size_t limit = limit_.load(std::memory_order_acquire);
    if (before >= limit && before - bytes < limit) room_.notify();
  }
  bool full() const noexcept {
    return used_.load(std::memory_order_acquire) >= limit_.load(std::memory_order_acquire);
  }
  std::size_t used() const noexcept { return used_.load(std::memory_order_acquire); }
  void set_limit(std::size_t limit) {
    limit_.store(limit, std::memory_order_release);
    room_.notify();
  }
  /// The session has ended: waits for room end at once and say no.
  void close() {
    closed_.store(true, std::memory_order_release);
    room_.notify();
  }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  /// `waker` is poked whenever room appears (and at close).
  [[nodiscard]] Notifier::Subscription on_room(const std::shared_ptr<Waker>& waker) {
    return room_.subscribe(waker);
  }

 private:
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> limit_;
  std::atomic<bool> closed_{false};
  Notifier room_;
};

/// Waits, on the caller's strand, until `budget` has room: true then; false at `deadline`
/// or once the budget is closed.
boost::asio::awaitable<bool> wait_for_room(std::shared_ptr<OutboundBudget> budget,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace tavo
