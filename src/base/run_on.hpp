#pragma once
// Awaiting work that runs on another strand. Asio's own form (co_await co_spawn(strand, op,
// use_awaitable)) forwards the caller's cancellation through a handler that lives in the
// caller's slot and reaches the strand by a posted function holding a plain pointer to it;
// when `op` ends meanwhile, the slot is cleared, the handler freed, and the posted function
// emits through freed memory. Here the forwarding handler belongs to a shared block that
// the posted function keeps alive, and it is only ever emitted on the strand itself.
// Include only where needed: it is heavy.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo {

namespace asio = boost::asio;

/// Runs `op` on `strand` (it must be a strand) and resumes the caller with its result or
/// its exception. Cancelling the caller cancels `op`, on the strand.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor strand, asio::awaitable<T> op) {
  struct Forward {
    asio::cancellation_signal signal;  // emitted on the strand only
  };
  auto forward = std::make_shared<Forward>();
  asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    // Cleared by the caller's own resumption, like any handler of an awaited operation.
    caller.assign([forward, strand](asio::cancellation_type type) {
      asio::post(strand, [forward, type] { forward->signal.emit(type); });
    });
  }
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable));
}

}  // namespace tavo
