#pragma once
// The human's pause reaches running calls at once: every timed wait of an MCP call on a
// host (a poll interval, a wait for a condition) watches that host's pause signal, and a
// pause or resume of the host, or of all hosts, ends the wait so that the call looks at
// its session again instead of sleeping on. Listeners are held weakly and leave when their
// watch goes; at most one per waiting call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/waker.hpp"

namespace tavo::remote::mcp_core {

class McpPauseSignal {
 public:
  McpPauseSignal();
  McpPauseSignal(const McpPauseSignal&) = delete;
  McpPauseSignal& operator=(const McpPauseSignal&) = delete;

  /// Pokes the watches of `host_id` (trimmed). Any thread; never blocks on a listener.
  void notify_host(std::string_view host_id);
  /// Pokes every watch (the global pause changed).
  void notify_all();

 private:
  friend class McpPauseWatch;
  struct State;
  std::shared_ptr<State> state_;
};

/// One call's subscription to the pause signal of one host, with the timed wait on it. A
/// pause or resume that came since the watch began (or since its last wait) ends the next
/// wait at once, so a change between looking at the session and waiting is never lost.
class McpPauseWatch {
 public:
  /// Watches `host_id` (trimmed); the waits run on `ex`.
  McpPauseWatch(McpPauseSignal& signal, std::string_view host_id, boost::asio::any_io_executor ex);
  ~McpPauseWatch();
  McpPauseWatch(const McpPauseWatch&) = delete;
  McpPauseWatch& operator=(const McpPauseWatch&) = delete;

  /// Sleeps until `deadline`: true when the human paused or resumed the host (or all
  /// hosts) first. May also end early without a change; the caller then looks again.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  /// The waker the waits sleep on, for a call that also waits for something else: that
  /// source pokes it (through a WakeRelay when it may outlive the watch) and the call looks
  /// at both after each wait.
  const std::shared_ptr<Waker>& waker() const { return waker_; }

 private:
  std::shared_ptr<Waker> waker_;
  std::weak_ptr<McpPauseSignal::State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace tavo::remote::mcp_core
