#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "base/unique_fd.hpp"
#include "base/waker.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// A task's own steps (a post to its strand, a write that completes at once) run on the
// worker that made them ready: no other worker is woken to take them over. A worker still
// awake from the task's start may take one over then; none is woken afterwards. (What the
// reactor delivers runs where it is delivered.)
TEST(RuntimeWorkers, ATasksOwnStepsStayOnTheWorkerThatMadeThemReady) {
  auto rt = std::move(*Runtime::create(4, "tavo-test-rt"));
  auto hops = [](int n) -> asio::awaitable<int> {
    const auto ex = co_await asio::this_coro::executor;
    // Only the writing end is the context's: a registered reading end would make the
    // reactor's thread wake for every byte written and take the task's next step when the
    // machine is loaded (what the reactor delivers runs where it is delivered).
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) co_return -1;
    const UniqueFd b(ends[1]);
    asio::local::stream_protocol::socket a(ex, asio::local::stream_protocol(), ends[0]);
    const char byte = 'x';
    int moved = 0;
    std::thread::id last = std::this_thread::get_id();
    auto step = [&] {
      if (std::this_thread::get_id() != last) ++moved;
      last = std::this_thread::get_id();
    };
    for (int i = 0; i < n; ++i) {
      co_await asio::post(ex, asio::use_awaitable);
      step();
      co_await asio::async_write(a, asio::buffer(&byte, 1), asio::use_awaitable);  // room for all of them
      step();
    }
    co_return moved;
  };
  // Every worker first runs a handler of its own, so none is still on its way into the
  // context when the task starts: a thread that a loaded machine started late would take
  // the queued steps it found on arrival, which says nothing about waking.
  auto arrived = std::make_shared<std::latch>(4);
  for (int i = 0; i < 4; ++i) {
    asio::post(rt->executor(), [arrived] {
      arrived->count_down();
      arrived->wait();
    });
  }
  arrived->wait();
  auto done = asio::co_spawn(asio::make_strand(rt->executor()), hops(200), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const int moved = done.get();
  EXPECT_GE(moved, 0) << "no socket pair";
  EXPECT_LE(moved, 3);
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
