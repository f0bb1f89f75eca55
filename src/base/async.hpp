#pragma once
// Bounded waits. Every network wait goes through with_timeout, so none is unbounded
// and the error says which wait expired. Include only where needed: it is heavy.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "base/result.hpp"

namespace tavo {

namespace asio = boost::asio;

/// Runs `op` until it completes or `limit` passes; then `op` is cancelled and the result
/// is `timeout_error` (which should begin with a code, "WS_UPGRADE_TIMEOUT: ...").
template <class T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> op,
                                        std::chrono::steady_clock::duration limit,
                                        std::string timeout_error) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return fail(std::move(timeout_error));
}

/// Sleeps for `d` on the current executor (cancellable like any asio wait).
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavo
