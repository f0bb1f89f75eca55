// The main-loop stand-in: hops run there in order, waiting hops give up at their bound and
// their work still runs, and a platform completion that comes late reaches its undo step.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/loop_blocker.hpp"
#include "platform/main_loop.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
using platform::Completion;
using platform::MainLoop;

TEST(MainLoop, HopsRunOnTheLoopInOrder) {
  MainLoop loop("test-main-loop");
  EXPECT_FALSE(loop.on_loop());
  std::vector<int> order;
  std::thread::id ran_on;
  loop.run_async([&] { order.push_back(1); });
  ASSERT_TRUE(loop.run_bounded(5s, [&] {
    order.push_back(2);
    ran_on = std::this_thread::get_id();
    // A hop made on the loop runs at once, before the outer work goes on.
    EXPECT_TRUE(loop.on_loop());
    EXPECT_TRUE(loop.run_bounded(0ms, [&] { order.push_back(3); }));
    loop.run_async([&] { order.push_back(4); });
    order.push_back(5);
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(MainLoop, BoundedHopGivesUpWhileTheLoopIsBlockedAndTheWorkStillRuns) {
  MainLoop loop("test-main-loop");
  LoopBlocker blocker(loop);
  std::atomic<int> ran{0};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run_bounded(100ms, [&] { ++ran; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(ran.load(), 0);
  blocker.release();
  ASSERT_TRUE(drain(loop));
  EXPECT_EQ(ran.load(), 1) << "the queued work ran once the loop was free";
}

// At the program's end the loop runs what was queued, then refuses: nothing runs on a
// loop whose thread is gone, and no caller waits for one.
TEST(MainLoop, ShutdownRunsWhatWasQueuedThenRefuses) {
  MainLoop loop("test-main-loop");
  std::atomic<int> ran{0};
  {
    LoopBlocker blocker(loop);
    for (int i = 0; i < 3; ++i) loop.run_async([&] { ++ran; });
    std::thread ender([&] { loop.shutdown(); });
    blocker.release();
    ender.join();
  }
  EXPECT_EQ(ran.load(), 3);
  loop.run_async([&] { ran += 100; });
  EXPECT_FALSE(loop.run_bounded(5s, [&] { ran += 100; }));
  const auto answer = loop.await_completion(5s, [&](Completion done) { done.complete(true); });
  EXPECT_FALSE(answer.in_time);
  EXPECT_EQ(ran.load(), 3);
  loop.shutdown();  // again: nothing left to do
}

TEST(MainLoop, AFullQueueRefusesAtOnce) {
  MainLoop loop("test-main-loop");
  LoopBlocker blocker(loop);
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < MainLoop::kQueueBudget; ++i) loop.run_async([&] { ++ran; });
  loop.run_async([&] { ran += 1000; });  // dropped
  // Refused at once, not after its bound: half the bound tells the two apart on any machine.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run_bounded(60s, [] {}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  blocker.release();
  for (int i = 0; i < 500 && ran.load() < static_cast<int>(MainLoop::kQueueBudget); ++i)
    std::this_thread::sleep_for(10ms);  // bounded: 5 s
  ASSERT_TRUE(drain(loop));
  EXPECT_EQ(ran.load(), static_cast<int>(MainLoop::kQueueBudget));
}

TEST(MainLoop, CompletionAnswersInTimeFromAnotherThread) {
  MainLoop loop("test-main-loop");
  std::thread platform_thread;
  const auto answer = loop.await_completion(5s, [&](Completion done) {
    EXPECT_TRUE(loop.on_loop());
    platform_thread = std::thread([done]() mutable { done.complete(true); });
  });
  ASSERT_TRUE(drain(loop));  // the start step has stored the thread
  platform_thread.join();
  EXPECT_TRUE(answer.in_time);
  EXPECT_TRUE(answer.value);
}

TEST(MainLoop, LateCompletionGoesToItsUndoStepNotToTheCaller) {
  MainLoop loop("test-main-loop");
  std::promise<Completion> handed;
  std::atomic<int> late{-1};
  const auto answer = loop.await_completion(
      50ms, [&](Completion done) { handed.set_value(done); }, [&](bool v) { late = v ? 1 : 0; });
  EXPECT_FALSE(answer.in_time);
  EXPECT_FALSE(answer.value);
  Completion done = handed.get_future().get();
  EXPECT_TRUE(done.abandoned());
  done.complete(true);
  EXPECT_EQ(late.load(), 1);
  done.complete(false);  // a second answer is ignored
  EXPECT_EQ(late.load(), 1);
}

TEST(MainLoop, WaitingOnTheLoopKeepsItTurning) {
  // The completion needs other loop work: waiting on the loop must run it.
  MainLoop loop("test-main-loop");
  platform::CompletionAnswer answer;
  std::thread platform_thread;
  ASSERT_TRUE(loop.run_bounded(5s, [&] {
    answer = loop.await_completion(5s, [&](Completion done) {
      platform_thread = std::thread([&loop, done]() mutable {
        loop.run_async([done]() mutable { done.complete(true); });
      });
    });
  }));
  platform_thread.join();
  EXPECT_TRUE(answer.in_time);
  EXPECT_TRUE(answer.value);
  // And the bound holds on the loop too.
  ASSERT_TRUE(loop.run_bounded(5s, [&] { answer = loop.await_completion(30ms, [](Completion) {}); }));
  EXPECT_FALSE(answer.in_time);
}

}  // namespace
}  // namespace tavo::test
