// A command's blocking call: its value comes back to the body, and a call that throws
// becomes the command's error text instead of leaving the body.
#include "app/commands/blocking_call.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"

namespace tavo::app::commands::blocking_call_test {
namespace {

template <class T>
T on(Runtime& rt, boost::asio::awaitable<T> work) {
  auto done = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(work), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("stuck");
  return done.get();
}

TEST(JoinBlocking, ValueOffTheWorkerOrTheFailedJoinText) {
  auto rt = Runtime::create(1, "join-blocking-test");
  ASSERT_TRUE(rt) << rt.error();
  // The call leaves the runtime's worker: a slow prompt must not hold it.
  using Ids = std::pair<std::thread::id, std::thread::id>;
  const auto [body, call] = on(**rt, []() -> boost::asio::awaitable<Ids> {
    const auto here = std::this_thread::get_id();
    auto there = co_await join_blocking([] { return std::this_thread::get_id(); });
    co_return Ids{here, there.value_or(here)};
  }());
  EXPECT_NE(body, call);

  auto thrown = on(**rt, join_blocking([]() -> int { throw std::runtime_error("boom"); }));
  EXPECT_EQ(thrown.error(), "blocking task failed: boom");
  auto odd = on(**rt, join_blocking([] { throw 7; }));
  EXPECT_EQ(odd.error(), "blocking task failed: unknown error");
  EXPECT_TRUE(on(**rt, join_blocking([] {})));
}

}  // namespace
}  // namespace tavo::app::commands::blocking_call_test
