#pragma once
// A blocking call that the caller waits for only so long: a name lookup against a resolver
// that never answers cannot be interrupted, only stopped being waited for.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"

namespace tavo {

/// Runs `fn` on the blocking pool of the current runtime (inline when none is current) and
/// resumes the caller with its result, or with nothing once `limit` has passed or when
/// `fn` threw. A late `fn` still runs to its end on the pool; its result is dropped.
template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn>>> run_blocking_for(Fn fn,
                                                                          std::chrono::steady_clock::duration limit) {
  using R = std::invoke_result_t<Fn>;
  using namespace asio::experimental::awaitable_operators;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, R)>;
  // The pool hands the result over only while the caller still waits: a late call must
  // not touch the caller's channel, whose executor may be gone by then.
  struct Handoff {
    std::mutex lock;
    Done* waiting = nullptr;
  };
  struct Leave {
    Handoff& handoff;
    ~Leave() {
      std::lock_guard g(handoff.lock);
      handoff.waiting = nullptr;
    }
  };
  Runtime* rt = Runtime::current();
  if (rt == nullptr) co_return fn();
  const auto ex = co_await asio::this_coro::executor;
  Done done(ex, 1);
  auto handoff = std::make_shared<Handoff>();
  handoff->waiting = &done;
  const Leave leave{*handoff};
  asio::post(rt->blocking_pool(), [handoff, fn = std::move(fn), rt]() mutable {
    Runtime::Enter enter(rt);
    std::optional<R> result;
    try {
      result.emplace(fn());
    } catch (...) {
      // Nothing to hand over: the caller sees no result.
    }
    std::lock_guard g(handoff->lock);
    if (handoff->waiting == nullptr) return;
    if (result) {
      (void)handoff->waiting->try_send(boost::system::error_code{}, std::move(*result));
    } else {
      handoff->waiting->close();
    }
  });
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return std::nullopt;
  auto& [ec, value] = std::get<0>(outcome);
  if (ec) co_return std::nullopt;
  co_return std::move(value);
}

}  // namespace tavo
