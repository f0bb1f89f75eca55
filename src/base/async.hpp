#pragma once
// Bounded waits. Every network wait goes through with_timeout, so none is unbounded
// and the error says which wait expired. Include only where needed: it is heavy.

#include <boost/asio/experimental/awaitable_operators.hpp>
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
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected<E>(std::move(timeout_error));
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
