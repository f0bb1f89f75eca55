#include "base/waker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace tavo {
namespace {

using namespace std::chrono_literals;

// The owner runs on a strand of a one-thread context, or straight on a context that four
// threads run (no strand: a poke's cancel may run on another thread than the owner).
struct OwnerPlacement {
  const char* name;
  bool strand;
  int threads;
  friend void PrintTo(const OwnerPlacement& p, std::ostream* os) { *os << p.name; }
};

class WakerOwner : public ::testing::TestWithParam<OwnerPlacement> {};

TEST_P(WakerOwner, PokeBeforeOrDuringAWaitIsNeverLost) {
  asio::io_context io;
  const asio::any_io_executor owner =
      GetParam().strand ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
  auto waker = Waker::create(owner);
  WatchCounter counter;
  auto sub = counter.subscribe(waker);
  std::atomic<int> seen{0};
  auto fut = asio::co_spawn(
      owner,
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
  std::vector<std::thread> runners;
  for (int i = 0; i < GetParam().threads; ++i) runners.emplace_back([&] { io.run(); });
  for (int i = 0; i < 1000; ++i) counter.bump();  // from another thread, as fast as it goes
  for (auto& r : runners) r.join();
  fut.get();
  EXPECT_EQ(seen.load(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Placements, WakerOwner,
                         ::testing::Values(OwnerPlacement{"Strand", true, 1},
                                           OwnerPlacement{"PlainContextOfFourThreads", false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// An owner on a short-lived context (a task on its own thread) drops its subscription, then
// its waker, then the context, while another thread keeps notifying: the notifier must never
// be the one that lets the waker go, or the waker's timer outlives its context.
TEST(Waker, ANotifierNeverHoldsTheLastReferenceOnceTheSubscriptionIsDropped) {
  Notifier n;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done.load()) n.notify();
  });
  for (int i = 0; i < 2000; ++i) {
    auto io = std::make_unique<asio::io_context>();
    auto waker = Waker::create(asio::make_strand(*io));
    {
      auto sub = n.subscribe(waker);
      io->run_one_for(0ms);
    }
    waker.reset();
    io.reset();
  }
  done = true;
  notifier.join();
}

}  // namespace
}  // namespace tavo
