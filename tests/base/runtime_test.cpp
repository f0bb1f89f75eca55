#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include "base/waker.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// A task's own steps (a post to its strand, a timer already due) run on the worker that
// made them ready: no other worker is woken to take them over.
TEST(RuntimeWorkers, ATasksOwnStepsStayOnTheWorkerThatMadeThemReady) {
  auto rt = std::move(*Runtime::create(4, "tavo-test-rt"));
  auto steps = [](int n) -> asio::awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> threads;
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      co_await asio::post(ex, asio::use_awaitable);
      asio::steady_timer due(ex, std::chrono::steady_clock::now());
      co_await due.async_wait(asio::use_awaitable);
      threads.insert(std::this_thread::get_id());
    }
    co_return threads;
  };
  auto done = asio::co_spawn(asio::make_strand(rt->executor()), steps(200), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get().size(), 1u);
}

// Work that comes from outside the runtime still wakes the idle workers: two tasks that
// can only end together, started from this thread, run side by side.
TEST(RuntimeWorkers, WorkFromOutsideWakesIdleWorkers) {
  auto rt = std::move(*Runtime::create(2, "tavo-test-rt"));
  auto meet = std::make_shared<std::latch>(2);
  auto both = [meet]() -> asio::awaitable<bool> {
    meet->count_down();
    // Holds this worker on purpose (30 s at most): only another worker can release it.
    for (int i = 0; i < 3000 && !meet->try_wait(); ++i) std::this_thread::sleep_for(10ms);
    co_return meet->try_wait();
  };
  auto a = asio::co_spawn(asio::make_strand(rt->executor()), both(), asio::use_future);
  auto b = asio::co_spawn(asio::make_strand(rt->executor()), both(), asio::use_future);
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

// A waker (and the strand and timer it holds) let go of after its runtime ended.
TEST(RuntimeWorkers, PartsLetGoAfterTheRuntimeEndedTouchNothingFreed) {
  auto rt = std::move(*Runtime::create(2, "tavo-test-rt"));
  auto waker = Waker::create(asio::make_strand(rt->executor()));
  auto parked = std::make_shared<std::promise<void>>();
  auto wait = [](std::shared_ptr<Waker> w, std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
    p->set_value();
    (void)co_await w->wait_until(Waker::Clock::now() + 1h);
  };
  auto started = parked->get_future();
  asio::co_spawn(asio::make_strand(rt->executor()), wait(waker, parked), [](std::exception_ptr) {});
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(context_share(rt->executor()));
  rt.reset();  // the waiting task goes with the runtime
  waker->poke();
  waker.reset();  // under the sanitizers, a touch of the ended runtime's memory fails here
}

}  // namespace
}  // namespace tavo
