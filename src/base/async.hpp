#pragma once
// Bounded waits. Every network wait goes through with_timeout, so none is unbounded
// and the error says which wait expired. Include only where needed: it is heavy.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <type_traits>

#include "base/result.hpp"

namespace tavo {

namespace asio = boost::asio;

/// Runs `op` until it completes or `limit` passes; then `op` is cancelled and the result
/// is `timeout_error` (for text errors, one that begins with a code,
/// "WS_UPGRADE_TIMEOUT: ..."). Works for any error type E of the operation's result.
/// `op` must report its failures as values: an exception escaping it is only seen once
/// the limit has passed.
template <class T, class E>
asio::awaitable<std::expected<T, E>> with_timeout(asio::awaitable<std::expected<T, E>> op,
                                                  std::chrono::steady_clock::duration limit,
                                                  std::type_identity_t<E> timeout_error) {
  namespace ops = asio::experimental::awaitable_operators::detail;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The timer joins the race as a plain wait, not a coroutine: a cancelled wait is an
  // error code, where a coroutine's would be an exception thrown on every operation that
  // ends in time. A cancelled timer is no success, so it never ends the race.
  auto [order, thrown, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, ops::awaitable_wrap(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  const bool op_done = !thrown;
  const bool expired = !timer_error;
  if (op_done && (order[0] == 0 || !expired))
    co_return std::move(ops::awaitable_unwrap<std::expected<T, E>>(result));
  if (expired) co_return std::unexpected<E>(std::move(timeout_error));
  throw asio::multiple_exceptions(thrown);
}

/// The same with an absolute deadline (a wait that shares one bound with earlier waits).
template <class T, class E>
asio::awaitable<std::expected<T, E>> with_deadline(asio::awaitable<std::expected<T, E>> op,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::type_identity_t<E> timeout_error) {
  return with_timeout(std::move(op), deadline - std::chrono::steady_clock::now(),
                      std::move(timeout_error));
}

/// Sleeps for `d` on the current executor (cancellable like any asio wait).
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavo
