#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/async.hpp"
#include "base/blocking.hpp"
#include "base/blocking_for.hpp"
#include "base/panic.hpp"
#include "base/panic_recorder.hpp"
#include "base/runtime.hpp"
#include "base/thread_name.hpp"
#include "support/eventually.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using ::tavo::test::eventually;

// Names of this process's threads, as the operating system lists them.
std::vector<std::string> os_thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : os_thread_names()) n += (t == name);
  return n;
}

using testing::PanicRecorder;

// A one-shot gate that a test opens and background work waits on, bounded.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
  bool wait() const { return future.wait_for(10s) == std::future_status::ready; }
};

asio::awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(SpawnDetached, FromPlainThreadRunsOnItsOwnNamedThreadWithARuntime) {
  std::promise<std::pair<std::string, bool>> seen;
  auto result = seen.get_future();
  auto gate = std::make_shared<Gate>();
  spawn_detached("tavo-test-plain",
                 [](std::promise<std::pair<std::string, bool>> p,
                    std::shared_ptr<Gate> g) -> asio::awaitable<void> {
                   p.set_value({current_thread_name(), Runtime::current() != nullptr});
                   g->wait();
                   co_return;
                 }(std::move(seen), gate));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const auto [name, had_runtime] = result.get();
  EXPECT_EQ(name, "tavo-test-plain");
  EXPECT_TRUE(had_runtime);
  EXPECT_EQ(threads_named("tavo-test-plain"), 1);
  gate->open();
  // The thread ends once the work returned and its private runtime shut down.
  EXPECT_TRUE(eventually([] { return threads_named("tavo-test-plain") == 0; }));
}

TEST(SpawnDetached, LongNamesAreCutForTheSystemButKeptWhole) {
  EXPECT_EQ(os_thread_name("tavo-trp-discovery"), "tavo-trp-discov");
  EXPECT_EQ(os_thread_name("tavo-portmap"), "tavo-portmap");
  // A cut never splits a UTF-8 character: "é" is two bytes at offsets 14-15.
  EXPECT_EQ(os_thread_name("tavo-abcdefghi\xc3\xa9z"), "tavo-abcdefghi");

  std::promise<std::string> full;
  auto got = full.get_future();
  auto gate = std::make_shared<Gate>();
  spawn_detached("tavo-trp-discovery",
                 [](std::promise<std::string> p, std::shared_ptr<Gate> g) -> asio::awaitable<void> {
                   p.set_value(current_thread_name());
                   g->wait();
                   co_return;
                 }(std::move(full), gate));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "tavo-trp-discovery");
  EXPECT_EQ(threads_named("tavo-trp-discov"), 1);
  gate->open();
  EXPECT_TRUE(eventually([] { return threads_named("tavo-trp-discov") == 0; }));
}

TEST(SpawnDetached, OnARuntimeBecomesATaskAndCreatesNoThread) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt);
  Runtime* runtime = rt->get();
  std::promise<Runtime*> ran_on;
  auto got = ran_on.get_future();
  std::atomic<int> max_named{0};
  runtime->block_on([](std::promise<Runtime*> p, std::atomic<int>& seen) -> asio::awaitable<void> {
    spawn_detached("tavo-test-task",
                   [](std::promise<Runtime*> q, std::atomic<int>& s) -> asio::awaitable<void> {
                     s = std::max(s.load(), threads_named("tavo-test-task"));
                     q.set_value(Runtime::current());
                     co_return;
                   }(std::move(p), seen));
    seen = std::max(seen.load(), threads_named("tavo-test-task"));
    co_return;
  }(std::move(ran_on), max_named));
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), runtime);
  EXPECT_EQ(max_named.load(), 0);
}

TEST(SpawnDetached, NestedUnitRunsOnTheSameRuntimeAndStopsWithItsParent) {
  auto nested_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = nested_alive;
  std::promise<void> nested_started;
  auto started = nested_started.get_future();
  spawn_detached(
      "tavo-test-outer",
      [](std::shared_ptr<int> token, std::promise<void> p) -> asio::awaitable<void> {
        spawn_detached("tavo-test-inner",
                       [](std::shared_ptr<int> t, std::promise<void> q) -> asio::awaitable<void> {
                         q.set_value();
                         co_await sleep_forever();
                         (void)t;
                       }(std::move(token), std::move(p)));
        // Give the nested task time to start before the outer work returns.
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
      }(std::move(nested_alive), std::move(nested_started)));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(threads_named("tavo-test-inner"), 0);
  // When the outer work returns, its runtime is dropped and the nested task with it.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(eventually([] { return threads_named("tavo-test-outer") == 0; }));
  EXPECT_EQ(threads_named("tavo-test-inner"), 0);
}

TEST(SpawnDetached, PanickingWorkIsReportedOnceAndLeavesTheCallerUnaffected) {
  PanicRecorder recorder;
  spawn_detached("tavo-test-panic", []() -> asio::awaitable<void> {
    throw std::runtime_error("boom in unit");
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return recorder.panics().size() == 1; }));
  EXPECT_TRUE(eventually([] { return threads_named("tavo-test-panic") == 0; }));
  const auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "boom in unit");
  EXPECT_EQ(panics[0].thread_name, "tavo-test-panic");

  // Later calls behave as before.
  std::promise<void> ran;
  auto done = ran.get_future();
  spawn_detached("tavo-test-after", [](std::promise<void> p) -> asio::awaitable<void> {
    p.set_value();
    co_return;
  }(std::move(ran)));
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(recorder.panics().size(), 1u);
}

TEST(SpawnDetached, PanickingTaskEndsOnlyThatTask) {
  PanicRecorder recorder;
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt);
  (*rt)->spawn([]() -> asio::awaitable<void> {
    throw std::logic_error("task failed");
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return recorder.panics().size() == 1; }));
  EXPECT_EQ(recorder.panics()[0].message, "task failed");
  // The runtime still runs work.
  EXPECT_EQ((*rt)->block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(SpawnDetached, WhenNoRuntimeCanBeBuiltTheWorkIsDroppedUnstarted) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto started = std::make_shared<std::atomic<bool>>(false);
  detail::spawn_detached_with(
      "tavo-test-norun",
      [](std::shared_ptr<int> token, std::shared_ptr<std::atomic<bool>> s) -> asio::awaitable<void> {
        *s = true;
        (void)token;
        co_return;
      }(std::move(alive), started),
      [](unsigned) -> Result<std::unique_ptr<Runtime>> { return fail("RUNTIME_UNAVAILABLE: test"); });
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(eventually([] { return threads_named("tavo-test-norun") == 0; }));
  EXPECT_FALSE(started->load());
}

TEST(SpawnDetached, SameNameTwiceMakesTwoIndependentThreads) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> running{0};
  for (int i = 0; i < 2; ++i) {
    spawn_detached("tavo-test-twin",
                   [](std::shared_ptr<Gate> g, std::atomic<int>& r) -> asio::awaitable<void> {
                     ++r;
                     g->wait();
                     co_return;
                   }(gate, running));
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_EQ(threads_named("tavo-test-twin"), 2);
  gate->open();
  EXPECT_TRUE(eventually([] { return threads_named("tavo-test-twin") == 0; }));
}

// A service that polls its owner's stop value, as long-lived units do.
asio::awaitable<void> service_until_stopped(std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->load()) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(SpawnDetached, SharedStopValueEndsEveryServiceThread) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const char* names[] = {"tavo-trp-server", "tavo-portmap", "tavo-trp-discovery"};
  for (const char* name : names) spawn_detached(name, service_until_stopped(stop));
  ASSERT_TRUE(eventually([] {
    return threads_named("tavo-trp-server") == 1 && threads_named("tavo-portmap") == 1 &&
           threads_named("tavo-trp-discov") == 1;
  }));
  stop->store(true);
  EXPECT_TRUE(eventually([] {
    return threads_named("tavo-trp-server") == 0 && threads_named("tavo-portmap") == 0 &&
           threads_named("tavo-trp-discov") == 0;
  }));
}

TEST(Runtime, DropCancelsTasksThatDidNotFinish) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt);
    (*rt)->spawn([](std::shared_ptr<int> token) -> asio::awaitable<void> {
      co_await sleep_forever();
      (void)token;
    }(std::move(alive)));
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, TheSideBySidePartsOfOneTaskNeverRunAtOnce) {
  // A task waits on two things at once (a wait raced against its timer is the common
  // case); their steps resume on the workers, and must never overlap: the task's state is
  // not guarded.
  auto rt = Runtime::create(4);
  ASSERT_TRUE(rt);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  auto finished = done.get_future();
  auto side = [](std::atomic<int>& in, std::atomic<bool>& over) -> asio::awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      if (in.fetch_add(1) != 0) over = true;
      for (volatile int spin = 0; spin < 200; spin = spin + 1) {
      }
      in.fetch_sub(1);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  (*rt)->spawn([](auto side, std::atomic<int>& in, std::atomic<bool>& over,
                  std::promise<void>& d) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (side(in, over) && side(in, over));
    d.set_value();
  }(side, inside, overlapped, done));
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
}

TEST(WithTimeout, ReturnsTheResultOrTheNamedTimeout) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt);
  auto quick = []() -> asio::awaitable<Result<int>> { co_return 42; };
  auto slow = []() -> asio::awaitable<Result<int>> {
    co_await sleep_forever();
    co_return 0;
  };
  auto failing = []() -> asio::awaitable<Result<int>> { co_return fail("PEER_GONE: closed"); };
  EXPECT_EQ((*rt)->block_on(with_timeout(quick(), 5s, "T: quick")), Result<int>(42));
  EXPECT_EQ((*rt)->block_on(with_timeout(slow(), 20ms, "WAIT_TIMEOUT: slow peer")).error(),
            "WAIT_TIMEOUT: slow peer");
  EXPECT_EQ((*rt)->block_on(with_timeout(failing(), 5s, "T: failing")).error(), "PEER_GONE: closed");
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

TEST(RunBlocking, RunsOffTheWorkersWithTheRuntimeStillCurrent) {
  auto rt = Runtime::create(1, "tavo-test-worker");
  ASSERT_TRUE(rt);
  Runtime* runtime = rt->get();
  auto [name, current, value] = runtime->block_on([]() -> asio::awaitable<std::tuple<std::string, Runtime*, int>> {
    co_return co_await run_blocking([] {
      return std::tuple{current_thread_name(), Runtime::current(), 5};
    });
  }());
  EXPECT_EQ(name, "tavo-rt-blocking");
  EXPECT_EQ(current, runtime);
  EXPECT_EQ(value, 5);
  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<int> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  }()), std::runtime_error);
}

// A call that hangs (a resolver that never answers) does not hold its caller past the
// limit; one that finishes in time hands its result over; one that throws gives nothing.
TEST(RunBlockingFor, StopsWaitingAtTheLimit) {
  auto rt = Runtime::create(1, "tavo-test-worker");
  ASSERT_TRUE(rt);
  Runtime* runtime = rt->get();
  auto release = std::make_shared<std::promise<void>>();
  const auto start = std::chrono::steady_clock::now();
  auto late = runtime->block_on([](std::shared_future<void> gate) -> asio::awaitable<std::optional<int>> {
    co_return co_await run_blocking_for([gate] {
      gate.wait();
      return 1;
    }, 150ms);
  }(release->get_future().share()));
  const auto waited = std::chrono::steady_clock::now() - start;
  release->set_value();
  EXPECT_FALSE(late);
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);

  auto in_time = runtime->block_on([]() -> asio::awaitable<std::optional<std::string>> {
    co_return co_await run_blocking_for([] { return current_thread_name(); }, 10s);
  }());
  EXPECT_EQ(in_time, "tavo-rt-blocking");
  auto threw = runtime->block_on([]() -> asio::awaitable<std::optional<int>> {
    co_return co_await run_blocking_for([]() -> int { throw std::runtime_error("no answer"); }, 10s);
  }());
  EXPECT_FALSE(threw);
}

// Encoding has workers of its own: it goes on while every blocking thread waits.
TEST(RunEncoding, RunsWhileTheBlockingPoolIsFull) {
  std::atomic<int> waiting{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto rt = Runtime::create(1, "tavo-test-worker");
  ASSERT_TRUE(rt);
  Runtime* runtime = rt->get();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }  // before the runtime joins its pool, even on a failure
  } release_at_end{release};
  for (int i = 0; i < 16; ++i) {
    asio::post(runtime->blocking_pool(), [released, &waiting] {
      ++waiting;
      released.wait();
    });
  }
  // Sixteen jobs for eight threads: once eight wait, the pool has no thread left.
  for (int i = 0; i < 6000 && waiting.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.load(), 8);
  auto encoded = std::async(std::launch::async, [runtime] {
    return runtime->block_on([]() -> asio::awaitable<std::pair<std::string, Runtime*>> {
      co_return co_await run_encoding([] { return std::pair{current_thread_name(), Runtime::current()}; });
    }());
  });
  ASSERT_EQ(encoded.wait_for(60s), std::future_status::ready);
  const auto [name, current] = encoded.get();
  EXPECT_EQ(name, "tavo-rt-encode");
  EXPECT_EQ(current, runtime);
}

}  // namespace
}  // namespace tavo
