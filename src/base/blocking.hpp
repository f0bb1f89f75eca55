#pragma once
// Blocking calls (file system, name resolution, a router's SOAP exchange) run on the
// current runtime's blocking pool, and encoding on its encode pool, so they never stall
// the runtime's workers nor each other.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "base/runtime.hpp"

namespace tavo {

namespace detail {

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_on_pool(asio::thread_pool& (Runtime::*pool)(), Fn fn) {
  using R = std::invoke_result_t<Fn>;
  Runtime* rt = Runtime::current();
  if (rt == nullptr) co_return fn();
  co_return co_await asio::co_spawn(
      (rt->*pool)(),
      [](Fn f, Runtime* owner) -> asio::awaitable<R> {
        Runtime::Enter enter(owner);
        co_return f();
      }(std::move(fn), rt),
      asio::use_awaitable);
}

}  // namespace detail

/// Runs `fn` on the blocking pool of the current runtime (inline when none is current)
/// and resumes the caller with its result. The runtime stays current inside `fn`.
/// An exception thrown by `fn` is rethrown in the caller.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
  return detail::run_on_pool(&Runtime::blocking_pool, std::move(fn));
}

/// The same on the encode pool: for encoding, which must not wait behind blocking calls.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_encoding(Fn fn) {
  return detail::run_on_pool(&Runtime::encode_pool, std::move(fn));
}

}  // namespace tavo
