#pragma once
// Bounded waits. Every network wait goes through with_timeout, so none is unbounded
// and the error says which wait expired. The race itself is compiled once, in async.cpp;
// each result type adds only a small coroutine that keeps the operation's result.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>

namespace tavo {

namespace asio = boost::asio;

namespace detail {

/// Runs `op` until it ends or `limit` passes, then cancels it and waits for it to end. The
/// caller runs on a strand (or a one-thread executor): the operation, the timer and the
/// group that joins them cancel each other and must not run at once.
/// True when `op` ended first (or ended while the timer was cancelled), false when the
/// limit passed first. An exception from `op` is thrown only when the timer was cancelled
/// as well (as asio::multiple_exceptions); with the limit passed it is the timeout.
asio::awaitable<bool> finished_within(asio::awaitable<void> op,
                                      std::chrono::steady_clock::duration limit);

template <class R>
asio::awaitable<void> keep_result(asio::awaitable<R> op, std::optional<R>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

/// Runs `op` until it completes or `limit` passes; then `op` is cancelled and the result
/// is `timeout_error` (for text errors, one that begins with a code,
/// "WS_UPGRADE_TIMEOUT: ..."). Works for any error type E of the operation's result.
/// `op` must report its failures as values: an exception escaping it is only seen once
/// the limit has passed.
template <class T, class E>
asio::awaitable<std::expected<T, E>> with_timeout(asio::awaitable<std::expected<T, E>> op,
                                                  std::chrono::steady_clock::duration limit,
                                                  std::type_identity_t<E> timeout_error) {
  std::optional<std::expected<T, E>> result;
  if (co_await detail::finished_within(detail::keep_result(std::move(op), result), limit)) {
    co_return std::move(*result);
  }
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
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tavo
