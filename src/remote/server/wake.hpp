#pragma once
// The host connection's names for the wake-up queues, one-shot answers and byte budgets of
// base.

#include <chrono>

#include "base/outbound_budget.hpp"
#include "base/wake_queue.hpp"

namespace tavo::remote::server {

namespace asio = boost::asio;
using tavo::kUnbounded;
using tavo::Notifier;
using tavo::OneShot;
using tavo::OutboundBudget;
using tavo::WakeQueue;
using tavo::Waker;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

}  // namespace tavo::remote::server
