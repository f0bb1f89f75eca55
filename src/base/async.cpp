#include "base/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo {

namespace detail {

asio::awaitable<bool> finished_within(asio::awaitable<void> op,
                                      std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The timer joins the race as a plain wait, not a coroutine: a cancelled wait is an
  // error code, where a coroutine's would be an exception thrown on every operation that
  // ends in time. A cancelled timer is no success, so it never ends the race.
  auto [order, thrown, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  const bool op_done = !thrown;
  const bool expired = !timer_error;
  if (op_done && (order[0] == 0 || !expired)) co_return true;
  if (expired) co_return false;
  throw asio::multiple_exceptions(thrown);
}

}  // namespace detail

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavo
