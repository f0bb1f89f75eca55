// A connect that finishes after its caller gave up on it closes the session it made.

#include "app/connect/late_win.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::app::connect::late_win_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Session {
  bool disconnected = false;
  void disconnect() { disconnected = true; }
};
struct Win {
  std::shared_ptr<Session> client;
};

// Finishes with a session after `delay`, deaf to cancellation (as a connect past its last
// cancellation point is).
asio::awaitable<Result<Win>> connect_after(std::chrono::milliseconds delay, std::shared_ptr<Session> session) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
  co_return Win{std::move(session)};
}

TEST(LateWin, ASessionFinishedAfterTheLimitIsClosedAndOneInTimeIsKept) {
  auto runtime = Runtime::create(1);
  ASSERT_TRUE(runtime);
  auto late = std::make_shared<Session>();
  const auto given_up = (*runtime)->block_on(
      with_timeout(close_if_abandoned(connect_after(60ms, late)), 1ms, std::string("TIMEOUT: gave up")));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "TIMEOUT: gave up");
  EXPECT_TRUE(late->disconnected);

  auto in_time = std::make_shared<Session>();
  const auto kept = (*runtime)->block_on(
      with_timeout(close_if_abandoned(connect_after(1ms, in_time)), 10s, std::string("TIMEOUT: gave up")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->client, in_time);
  EXPECT_FALSE(in_time->disconnected);
}

}  // namespace
}  // namespace tavo::app::connect::late_win_test
