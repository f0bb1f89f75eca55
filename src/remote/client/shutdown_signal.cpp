#include "remote/client/shutdown_signal.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/run_on.hpp"

namespace tavo::remote::client {

asio::awaitable<void> DisconnectReceiver::wait() const {
  if (is_disconnected()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait_on_strand = [](std::shared_ptr<WatchFlag> signal) -> asio::awaitable<void> {
    auto waker = Waker::create(co_await asio::this_coro::executor);
    auto subscription = signal->subscribe(waker);
    while (!signal->value()) (void)co_await waker->wait_until(Waker::Clock::time_point::max());
  };
  co_await run_on(strand, wait_on_strand(signal_));
}

}  // namespace tavo::remote::client
