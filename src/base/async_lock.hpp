#pragma once
// A lock for coroutines: one holder at a time, held across suspension points (a whole
// connect attempt), released when its guard goes. Waiting never blocks a thread and is
// always bounded. Waiters are served in arrival order, each handed the lock directly by
// the holder that releases it; a waiter that gave up (its time ran out, it was cancelled
// or its task was dropped) leaves the queue and never holds the lock afterwards.
//
// Thread-safety: every function may be called from any thread and any executor. The
// lock's own mutex is held only to look at or change the queue, never across a wait.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tavo {

class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
 public:
  /// Holds the lock until destroyed, moved from and destroyed, or `unlock`ed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    bool owns_lock() const { return lock_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    /// Releases early; nothing when the guard holds nothing.
    void unlock();

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<AsyncLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<AsyncLock> lock_;
  };

  static std::shared_ptr<AsyncLock> create();
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  /// The lock now, or none when it is held or others wait for it.
  std::optional<Guard> try_lock();

  /// Waits up to `limit` for the lock. Errors: `timeout_error` when the time runs out,
  /// "LOCK_CANCELLED: wait for lock cancelled" when the waiting task is cancelled.
  boost::asio::awaitable<Result<Guard>> lock(
      std::chrono::steady_clock::duration limit,
      std::string timeout_error = "LOCK_TIMEOUT: lock not acquired in time");

  /// Whether someone holds the lock (a snapshot, for diagnostics and tests).
  bool is_locked() const;
  /// How many tasks wait for it (a snapshot).
  std::size_t waiting() const;

 private:
  struct Impl;
  struct Waiter;
  class QueueTicket;
  AsyncLock();
  void release();

  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo
