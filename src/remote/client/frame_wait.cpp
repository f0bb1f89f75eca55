#include "remote/client/frame_wait.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace tavo::remote::client {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  co_return false;
}

}  // namespace

asio::awaitable<FrameWait> next_frame(ws::WsConnection& conn,
                                      std::chrono::steady_clock::time_point deadline,
                                      Waker* waker) {
  using Outcome = FrameWait::Outcome;
  for (;;) {
    auto parsed = conn.try_pop_frame();
    if (!parsed) co_return FrameWait{Outcome::failed, {}, std::move(parsed.error().message)};
    if (*parsed) co_return FrameWait{Outcome::frame, std::move(**parsed), {}};
    if (std::chrono::steady_clock::now() >= deadline) co_return FrameWait{Outcome::timed_out};
    auto raced = co_await (conn.read_more() || (waker ? waker->wait_until(deadline) : sleep_until(deadline)));
    if (raced.index() == 1) {
      if (std::get<1>(raced)) co_return FrameWait{Outcome::woken};
      continue;  // the deadline, or an early wake-up: the loop looks at the clock
    }
    auto& n = std::get<0>(raced);
    if (!n) co_return FrameWait{Outcome::failed, {}, std::move(n.error().message)};
    if (*n == 0) co_return FrameWait{Outcome::end_of_stream};
  }
}

}  // namespace tavo::remote::client
