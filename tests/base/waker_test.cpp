#include "base/waker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace tavo {
namespace {

using namespace std::chrono_literals;

TEST(Waker, PokeBeforeOrDuringAWaitIsNeverLost) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto waker = Waker::create(strand);
  WatchCounter counter;
  auto sub = counter.subscribe(waker);
  std::atomic<int> seen{0};
  auto fut = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<int> {
        std::uint32_t last = counter.value();
        seen = static_cast<int>(last);
        int wakes = 0;
        const auto give_up = Waker::Clock::now() + 20s;
        while (last < 1000 && Waker::Clock::now() < give_up) {
          co_await waker->wait_until(Waker::Clock::now() + 5s);
          last = counter.value();
          seen = static_cast<int>(last);
          ++wakes;
        }
        co_return wakes;
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 1000; ++i) counter.bump();  // from another thread, as fast as it goes
  runner.join();
  fut.get();
  EXPECT_EQ(seen.load(), 1000);
}

TEST(Waker, DroppedSubscriptionStopsPokes) {
  asio::io_context io;
  auto waker = Waker::create(io.get_executor());
  Notifier n;
  {
    auto sub = n.subscribe(waker);
  }
  n.notify();
  bool poked = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    poked = co_await waker->wait_until(Waker::Clock::now() + 10ms);
  }, asio::detached);
  io.run();
  EXPECT_FALSE(poked);
}

}  // namespace
}  // namespace tavo
