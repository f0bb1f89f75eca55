#pragma once
// Internal to the connect bodies' .cpp files. A connect whose caller has given up on it (its
// time limit ran out, another branch of a race won) can still finish at the same moment: the
// wrapper's result is then dropped by the caller, and with it the only handle on a live
// session that no table holds. Awaited through close_if_abandoned, such a late session is
// closed instead.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/result.hpp"

namespace tavo::app::connect {

/// `op`'s result, unless the awaiting task was cancelled while it ran: then a session it
/// made (`->client`) is disconnected and the result is "CONNECT_ABANDONED: ...".
template <class Win>
boost::asio::awaitable<Result<Win>> close_if_abandoned(boost::asio::awaitable<Result<Win>> op) {
  auto won = co_await std::move(op);
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (won && state.cancelled() != boost::asio::cancellation_type::none) {
    if (won->client) won->client->disconnect();
    co_return fail(std::string("CONNECT_ABANDONED: the connect finished after it was given up"));
  }
  co_return won;
}

}  // namespace tavo::app::connect
