// Awaiting work on another strand while the caller is cancelled from another thread at
// about the moment the work ends: the cancellation either stops the work or comes too
// late, and never touches a handler that is gone (the sanitizers watch the memory).
#include "base/run_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace tavo {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> short_wait(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 7;
}

TEST(RunOn, CancellationRacingTheEndOfTheWorkIsSafe) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  int finished = 0, cancelled = 0;
  for (int i = 0; i < 2000; ++i) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto caller = asio::make_strand(io);
    auto worker = asio::make_strand(io);
    const auto delay = std::chrono::microseconds(50 + (i % 7) * 20);
    auto done = asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<int> {
          try {
            co_return co_await run_on(worker, short_wait(delay));
          } catch (const boost::system::system_error&) {
            co_return -1;
          }
        },
        asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    std::this_thread::sleep_for(delay);
    // The caller's slot is touched on the caller's strand, as Asio requires.
    asio::post(caller, [signal] { signal->emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const int r = done.get();
    ASSERT_TRUE(r == 7 || r == -1) << r;
    (r == 7 ? finished : cancelled) += 1;
  }
  guard.reset();
  a.join();
  b.join();
  EXPECT_GT(finished + cancelled, 0);
}

TEST(RunOn, TheWorkRunsOnTheGivenStrand) {
  asio::io_context io;
  auto worker = asio::make_strand(io);
  auto done = asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<bool> {
        co_return co_await run_on(worker, [&]() -> asio::awaitable<bool> {
          co_return worker.running_in_this_thread();
        }());
      },
      asio::use_future);
  io.run();
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace tavo
