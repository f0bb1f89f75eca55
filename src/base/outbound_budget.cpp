#include "base/outbound_budget.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace tavo {

asio::awaitable<bool> wait_for_room(std::shared_ptr<OutboundBudget> budget,
                                    std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (budget->closed()) co_return false;
  if (!budget->full()) co_return true;
  auto waker = Waker::create(co_await asio::this_coro::executor);
  auto subscription = budget->on_room(waker);
  while (budget->full() && !budget->closed()) {
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    // A second look now and then, should a release and a limit change cross.
    (void)co_await waker->wait_until(std::min(deadline, now + std::chrono::seconds(1)));
  }
  co_return !budget->closed();
}

}  // namespace tavo
