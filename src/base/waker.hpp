#pragma once
// Wake-ups across threads for tasks that wait on several sources at once. A task owns one
// Waker on its strand and sleeps on it until a poke or a deadline; every source it cares
// about (a counter another thread bumps, a queue another task fills) pokes it. After each
// wake-up the task looks at all its sources in its own order, so one primitive serves a
// biased select over any number of sources and no wake-up is lost: a poke that comes
// while the task is busy ends its next wait at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavo {

namespace asio = boost::asio;

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using Clock = std::chrono::steady_clock;

  /// A waker for the one task that runs on `strand`.
  static std::shared_ptr<Waker> create(asio::any_io_executor strand);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  /// Any thread. Never blocks; costs a post only while the owner is parked.
  void poke() noexcept;

  /// On the owner's strand: true when a poke was taken, false at `deadline`. May also end
  /// early without a poke; the owner then looks at its sources again.
  asio::awaitable<bool> wait_until(Clock::time_point deadline);

 private:
  struct Impl;
  explicit Waker(asio::any_io_executor strand);
  std::unique_ptr<Impl> impl_;
};

/// Pokes a Waker from other threads without ever holding the last reference to it: a
/// Waker belongs to its owner, which decides when it goes (a waker kept alive by a poker
/// keeps its owner's context too, base/runtime.hpp). The owner attaches its
/// waker and detaches it before letting it go; a poke runs under the relay's lock, so once
/// detach() returned no other thread holds the waker. For owners whose runtime may end
/// while other threads can still poke them.
class WakeRelay {
 public:
  void attach(const std::shared_ptr<Waker>& waker);
  void detach();
  /// Any thread; a detached relay pokes nothing.
  void poke();

 private:
  std::mutex mu_;
  std::weak_ptr<Waker> waker_;
};

/// A signal many wakers listen to. Listeners are held weakly and leave when their
/// Subscription is dropped.
class Notifier {
 public:
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class Notifier;
    struct State;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// `waker` is poked on every notify() until the subscription is dropped.
  [[nodiscard]] Subscription subscribe(const std::shared_ptr<Waker>& waker);
  /// Pokes every listener. Any thread; never blocks on a listener.
  void notify();

 private:
  std::shared_ptr<Subscription::State> state_;
};

/// A counter that only moves forward (wrapping at 2^32) and pokes its listeners on every
/// move: "something changed since the value you last saw".
class WatchCounter {
 public:
  std::uint32_t value() const { return value_.load(std::memory_order_acquire); }
  void bump() {
    value_.fetch_add(1, std::memory_order_acq_rel);
    notifier_.notify();
  }
  [[nodiscard]] Notifier::Subscription subscribe(const std::shared_ptr<Waker>& waker) {
    return notifier_.subscribe(waker);
  }

 private:
  std::atomic<std::uint32_t> value_{0};
  Notifier notifier_;
};

}  // namespace tavo
