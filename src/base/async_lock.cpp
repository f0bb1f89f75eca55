#include "base/async_lock.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/waker.hpp"

namespace tavo {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
  std::shared_ptr<Waker> waker;
  bool granted = false;  // under Impl::mu: the releaser handed the lock to this waiter
};

struct AsyncLock::Impl {
  mutable std::mutex mu;
  bool locked = false;
  // Only while `locked`: a release hands the lock to the front instead of freeing it.
  std::deque<std::shared_ptr<Waiter>> queue;
};

// A waiter's place in the queue. Whatever ends the waiting task (success, time-out,
// cancellation, or its frame being destroyed by a stopped runtime), this leaves the queue
// clean: a lock handed over meanwhile is passed on, never kept by a task that is gone.
class AsyncLock::QueueTicket {
 public:
  QueueTicket(std::shared_ptr<AsyncLock> lock, std::shared_ptr<Waiter> waiter)
      : lock_(std::move(lock)), waiter_(std::move(waiter)) {}
  QueueTicket(const QueueTicket&) = delete;
  QueueTicket& operator=(const QueueTicket&) = delete;
  ~QueueTicket() {
    if (!waiter_) return;
    bool pass_on = false;
    {
      std::lock_guard guard(lock_->impl_->mu);
      if (waiter_->granted) {
        pass_on = true;
      } else {
        std::erase(lock_->impl_->queue, waiter_);
      }
    }
    if (pass_on) lock_->release();
  }

  /// Whether the lock is this waiter's now; on true the ticket is spent (the caller owns
  /// the lock). On false with `give_up`, the waiter leaves the queue.
  bool settle(bool give_up) {
    std::lock_guard guard(lock_->impl_->mu);
    if (waiter_->granted) {
      waiter_.reset();
      return true;
    }
    if (give_up) {
      std::erase(lock_->impl_->queue, waiter_);
      waiter_.reset();
    }
    return false;
  }

 private:
  std::shared_ptr<AsyncLock> lock_;
  std::shared_ptr<Waiter> waiter_;
};

AsyncLock::AsyncLock() : impl_(std::make_unique<Impl>()) {}
AsyncLock::~AsyncLock() = default;

std::shared_ptr<AsyncLock> AsyncLock::create() { return std::shared_ptr<AsyncLock>(new AsyncLock()); }

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard guard(impl_->mu);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(shared_from_this());
}

asio::awaitable<Result<AsyncLock::Guard>> AsyncLock::lock(std::chrono::steady_clock::duration limit,
                                                          std::string timeout_error) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (auto now = try_lock()) co_return std::move(*now);
  auto waiter = std::make_shared<Waiter>();
  waiter->waker = Waker::create(co_await asio::this_coro::executor);
  bool free_now = false;
  {
    std::lock_guard guard(impl_->mu);
    free_now = !impl_->locked;
    if (free_now) {
      impl_->locked = true;
    } else {
      impl_->queue.push_back(waiter);
    }
  }
  if (free_now) co_return Guard(shared_from_this());
  QueueTicket ticket(shared_from_this(), waiter);
  for (;;) {
    const bool expired = std::chrono::steady_clock::now() >= deadline;
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    const bool give_up = expired || cancelled != asio::cancellation_type::none;
    // A hand-over that raced the time-out still counts: the lock is taken, not dropped.
    if (ticket.settle(give_up)) co_return Guard(shared_from_this());
    if (give_up) {
      if (expired) co_return fail(std::move(timeout_error));
      co_return fail("LOCK_CANCELLED: wait for lock cancelled");
    }
    (void)co_await waiter->waker->wait_until(deadline);
  }
}

void AsyncLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(impl_->mu);
    if (impl_->queue.empty()) {
      impl_->locked = false;
      return;
    }
    next = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    next->granted = true;
  }
  next->waker->poke();
}

bool AsyncLock::is_locked() const {
  std::lock_guard guard(impl_->mu);
  return impl_->locked;
}

std::size_t AsyncLock::waiting() const {
  std::lock_guard guard(impl_->mu);
  return impl_->queue.size();
}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

AsyncLock::Guard::~Guard() { unlock(); }

void AsyncLock::Guard::unlock() {
  if (auto lock = std::move(lock_)) lock->release();
}

}  // namespace tavo
