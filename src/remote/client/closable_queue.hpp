#pragma once
// An unbounded queue between any number of producers and one consumer task on a strand:
// pushing never waits and rings the consumer's waker; a closed queue refuses new items
// and drops what it held.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/waker.hpp"

namespace tavo::remote::client {

template <class T>
class ClosableQueue {
 public:
  explicit ClosableQueue(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}

  /// False (the item is dropped) when the queue is closed.
  bool push(T item) {
    {
      std::lock_guard lock(lock_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    waker_->poke();
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(lock_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  /// Takes the first item `pred` accepts, dropping every item before it; false when none
  /// does (nothing is dropped then).
  template <class Pred>
  bool take_first(Pred pred) {
    std::lock_guard lock(lock_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (pred(*it)) {
        items_.erase(items_.begin(), std::next(it));
        return true;
      }
    }
    return false;
  }

  void close() {
    std::deque<T> dropped;  // released after the lock
    {
      std::lock_guard lock(lock_);
      closed_ = true;
      dropped.swap(items_);
    }
    waker_->poke();
  }

  bool closed() const {
    std::lock_guard lock(lock_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(lock_);
    return items_.size();
  }

  Waker& waker() const { return *waker_; }

 private:
  mutable std::mutex lock_;
  bool closed_ = false;
  std::deque<T> items_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace tavo::remote::client
