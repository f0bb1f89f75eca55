#pragma once
// The end of a session as a signal: a WatchFlag raised once, by whichever ending comes
// first, and seen from any thread. The session's own tasks listen with their wakers;
// everyone else holds a DisconnectReceiver.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/watch_flag.hpp"

namespace tavo::remote::client {

namespace asio = boost::asio;

/// A session's disconnect notifications, handed out by subscribe_disconnect.
class DisconnectReceiver {
 public:
  explicit DisconnectReceiver(std::shared_ptr<WatchFlag> signal) : signal_(std::move(signal)) {}
  bool is_disconnected() const { return signal_->value(); }
  /// Returns once the session has ended (at once when it has already). Waits on a strand
  /// of its own, so any task may call it; cancelling the caller cancels the wait.
  asio::awaitable<void> wait() const;
  /// For a task that waits on a waker of its own among other things.
  [[nodiscard]] Notifier::Subscription subscribe(const std::shared_ptr<Waker>& waker) const {
    return signal_->subscribe(waker);
  }

 private:
  std::shared_ptr<WatchFlag> signal_;
};

}  // namespace tavo::remote::client
