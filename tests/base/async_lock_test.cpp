#include "base/async_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "support/eventually.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using Guard = AsyncLock::Guard;

/// Runs `io` on `threads` threads until it has no more work.
void run_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { io.run(); });
  for (auto& r : runners) r.join();
}

/// A context that four threads run, with no strand: waiters resume on any of them.
struct Pool {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  Pool() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    work.reset();
    for (auto& t : threads) t.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> work_item) {
    return asio::co_spawn(io, std::move(work_item), asio::use_future);
  }
};

template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("step did not finish");
  return f.get();
}

TEST(AsyncLock, ExcludesAcrossSuspensionsWithManyWaiters) {
  auto lock = AsyncLock::create();
  asio::io_context io;
  std::atomic<int> inside{0}, most_inside{0}, done{0};
  constexpr int kTasks = 32;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < 5; ++round) {
            auto guard = co_await lock->lock(20s);
            EXPECT_TRUE(guard.has_value());
            if (!guard) co_return;
            const int now = ++inside;
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            // Holds the lock across suspensions, giving every other task a chance to run.
            for (int k = 0; k < 3; ++k) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --inside;
          }
          ++done;
        },
        asio::detached);
  }
  run_threads(io, 4);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_FALSE(lock->is_locked());
  EXPECT_EQ(lock->waiting(), 0u);
}

TEST(AsyncLock, TryLockAndGuardRelease) {
  auto lock = AsyncLock::create();
  auto first = lock->try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(lock->is_locked());
  EXPECT_FALSE(lock->try_lock());

  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  EXPECT_FALSE(lock->is_locked());
  first->unlock();  // a second release of an empty guard does nothing
  EXPECT_FALSE(lock->is_locked());

  {
    auto scoped = lock->try_lock();
    ASSERT_TRUE(scoped);
    Guard moved = std::move(*scoped);
    EXPECT_FALSE(scoped->owns_lock());
    EXPECT_TRUE(lock->is_locked());
  }
  EXPECT_FALSE(lock->is_locked());

  // Assigning over a guard that holds the lock releases it before taking the new value.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  *held = Guard();
  EXPECT_FALSE(lock->is_locked());

  // A guard keeps its lock alive after every other reference is gone.
  auto alone = AsyncLock::create()->try_lock();
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->owns_lock());
}

TEST(AsyncLock, WaitEndsWithTheGivenTextWhenTimeRunsOut) {
  auto lock = AsyncLock::create();
  auto holder = lock->try_lock();
  ASSERT_TRUE(holder);
  Pool pool;
  auto waited = pool.spawn(lock->lock(50ms, "CONNECT_BUSY: another connect runs"));
  auto r = get(waited);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CONNECT_BUSY: another connect runs");
  EXPECT_EQ(lock->waiting(), 0u);
  auto default_text = pool.spawn(lock->lock(1ms));
  EXPECT_EQ(get(default_text).error(), "LOCK_TIMEOUT: lock not acquired in time");

  holder->unlock();
  EXPECT_FALSE(lock->is_locked());  // nobody took it on the way out
}

TEST(AsyncLock, AWaiterThatTimedOutNeverGetsTheLockLater) {
  auto lock = AsyncLock::create();
  auto holder = lock->try_lock();
  ASSERT_TRUE(holder);
  Pool pool;
  auto impatient = pool.spawn(lock->lock(30ms));
  auto patient = pool.spawn([](std::shared_ptr<AsyncLock> l) -> asio::awaitable<bool> {
    auto g = co_await l->lock(20s);
    co_return g.has_value() && g->owns_lock();
  }(lock));
  EXPECT_FALSE(get(impatient));
  holder->unlock();
  EXPECT_TRUE(get(patient));
  EXPECT_FALSE(lock->is_locked());
  EXPECT_EQ(lock->waiting(), 0u);
}

TEST(AsyncLock, ReleaseHandsTheLockToWaitersInArrivalOrder) {
  auto lock = AsyncLock::create();
  auto holder = lock->try_lock();
  ASSERT_TRUE(holder);
  Pool pool;
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    // Coroutine arguments, not captures: the lambda object is gone once it has started.
    waiters.push_back(pool.spawn([](std::shared_ptr<AsyncLock> l, std::mutex& mu, std::vector<int>& out,
                                    int me) -> asio::awaitable<void> {
      auto g = co_await l->lock(20s);
      EXPECT_TRUE(g.has_value());
      std::lock_guard guard(mu);
      out.push_back(me);
    }(lock, order_mu, order, i)));
    // The next waiter queues only after this one did.
    ASSERT_TRUE(test::eventually([&] { return lock->waiting() >= static_cast<std::size_t>(i + 1); }));
    ASSERT_EQ(lock->waiting(), static_cast<std::size_t>(i + 1));
  }
  // The holder cannot be overtaken by try_lock while others wait.
  EXPECT_FALSE(lock->try_lock());
  holder->unlock();
  for (auto& w : waiters) get(w);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(lock->is_locked());
}

TEST(AsyncLock, ACancelledWaiterLeavesTheQueue) {
  auto lock = AsyncLock::create();
  auto holder = lock->try_lock();
  ASSERT_TRUE(holder);
  Pool pool;
  // The outer bound cancels the wait long before the lock's own.
  auto cancelled = pool.spawn(with_timeout(lock->lock(20s), 50ms, std::string("OUTER: gave up")));
  EXPECT_EQ(get(cancelled).error(), "OUTER: gave up");
  EXPECT_TRUE(test::eventually([&] { return lock->waiting() == 0; })) << lock->waiting();
  holder->unlock();
  EXPECT_FALSE(lock->is_locked());
}

TEST(AsyncLock, AWaiterWhoseTaskIsDroppedLeavesTheQueue) {
  auto lock = AsyncLock::create();
  auto holder = lock->try_lock();
  ASSERT_TRUE(holder);
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, lock->lock(20s), asio::detached);
    for (int spin = 0; spin < 2000 && lock->waiting() == 0; ++spin) doomed.run_for(1ms);
    EXPECT_EQ(lock->waiting(), 1u);
  }  // the context goes with the suspended task
  EXPECT_EQ(lock->waiting(), 0u);
  holder->unlock();
  EXPECT_FALSE(lock->is_locked());
}

}  // namespace
}  // namespace tavo
