#pragma once
// The queues and one-shot answers through which other threads hand work to a task (a host
// connection's, the mesh agent's). Each pokes its consumer's Waker (base/waker.hpp), on
// whose strand the consumer looks at all its sources in its own order of priority.
//
// Concurrency: every operation here may be called from any thread, except that a queue has
// one consumer.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/outbound_budget.hpp"
#include "base/waker.hpp"

namespace tavo {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

/// A queue with many producers and one consumer, which pokes the consumer's Waker on
/// every push. Unbounded unless a capacity is given; a full or closed queue refuses the
/// item (push returns false). With a budget, each item is charged to it while queued, for
/// what `queued_bytes(item)` says it holds (items without that overload cost nothing).
template <class T>
class WakeQueue {
 public:
  explicit WakeQueue(std::shared_ptr<Waker> waker,
                     std::size_t capacity = kUnbounded,
                     std::shared_ptr<OutboundBudget> budget = nullptr)
      : waker_(std::move(waker)), capacity_(capacity), budget_(std::move(budget)) {}

  bool push(T item) { return push_item(std::move(item), false); }
  /// The same, but refused while the budget is full.
  bool push_if_room(T item) { return push_item(std::move(item), true); }

  /// Whether a push would be taken now (for a bounded queue: there is room).
  bool has_room() const {
    std::lock_guard lock(mu_);
    return !closed_ && items_.size() < capacity_;
  }

  std::optional<T> try_pop() {
    std::size_t cost = 0;
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front().first));
      cost = items_.front().second;
      items_.pop_front();
    }
    if (cost != 0) budget_->release(cost);
    return item;
  }

  /// The first queued item for which `pred` holds (called under the queue's lock: it only
  /// looks), or the front one when none does: items that may overtake those queued before
  /// them, the rest in their order.
  template <class Pred>
  std::optional<T> try_pop_preferring(Pred pred) {
    std::size_t cost = 0;
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      auto it = items_.begin();
      while (it != items_.end() && !pred(std::as_const(it->first))) ++it;
      if (it == items_.end()) it = items_.begin();
      item.emplace(std::move(it->first));
      cost = it->second;
      items_.erase(it);
    }
    if (cost != 0) budget_->release(cost);
    return item;
  }

  /// Refuses further pushes; items already queued can still be popped.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    waker_->poke();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  /// Whether there is an item at the front and `pred` holds of it (called under the
  /// queue's lock: it only looks).
  template <class Pred>
  bool front_is(Pred pred) const {
    std::lock_guard lock(mu_);
    return !items_.empty() && pred(std::as_const(items_.front().first));
  }
  const std::shared_ptr<OutboundBudget>& budget() const { return budget_; }

 private:
  bool push_item(T item, bool only_with_room) {
    std::size_t cost = 0;
    if constexpr (requires(const T& t) { queued_bytes(t); }) {
      if (budget_) cost = queued_bytes(item);
    }
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      if (only_with_room && budget_ && budget_->full()) return false;
      if (cost != 0) budget_->charge(cost);
      items_.emplace_back(std::move(item), cost);
    }
    waker_->poke();
    return true;
  }

  std::shared_ptr<Waker> waker_;
  std::size_t capacity_;
  std::shared_ptr<OutboundBudget> budget_;
  mutable std::mutex mu_;
  std::deque<std::pair<T, std::size_t>> items_;  // with what each was charged
  bool closed_ = false;
};

/// One value from a producer (often the host user interface's thread) to one task.
/// Dropping the sender without sending closes it; the receiver sees `closed`.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_gone = false;
    std::weak_ptr<Waker> waker;
    // Pokes under `mu`, and lets go of the waker there too: a receiver that clears its
    // waker (under `mu`) before dropping it is then never left with this thread holding the
    // last reference, which would end the waker here after its runtime may be gone.
    void wake() {
      std::lock_guard lock(mu);
      if (auto w = waker.lock()) w->poke();
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    /// Whether the receiving half still exists (a value sent now could be taken).
    bool receiver_alive() const { return st_ && st_.use_count() > 1; }
    /// Delivers `value` (only the first send counts); then the sender is spent.
    void send(T value) {
      if (!st_) return;
      {
        std::lock_guard lock(st_->mu);
        if (!st_->value) st_->value.emplace(std::move(value));
      }
      drop();
    }

   private:
    void drop() {
      if (!st_) return;
      {
        std::lock_guard lock(st_->mu);
        st_->sender_gone = true;
      }
      st_->wake();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  enum class Poll { pending, ready, closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    /// Pokes `waker` when the value arrives or the sender goes away; a null waker clears it
    /// (a receiver clears its waker before letting go of it).
    void set_waker(const std::shared_ptr<Waker>& waker) {
      if (!st_) return;
      bool wake_now = false;
      {
        std::lock_guard lock(st_->mu);
        st_->waker = waker;
        wake_now = st_->value.has_value() || st_->sender_gone;
      }
      if (wake_now && waker) waker->poke();
    }
    /// ready: the value moves into `out`. closed: no value will ever come.
    Poll poll(T& out) {
      if (!st_) return Poll::closed;
      std::lock_guard lock(st_->mu);
      if (st_->value) {
        out = std::move(*st_->value);
        st_->value.reset();
        st_->sender_gone = true;  // spent
        return Poll::ready;
      }
      return st_->sender_gone ? Poll::closed : Poll::pending;
    }

   private:
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> make() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace tavo
