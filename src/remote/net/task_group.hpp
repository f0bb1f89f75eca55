#pragma once
// Internal to the transport's .cpp files: a set of child tasks whose results the parent
// collects one by one, as the connect races need. The parent and its children run on one
// strand (the parent's executor must be a strand). Dropping the group cancels the
// children that are still running; a result that arrives after that is dropped with the
// group, so a connection it holds is closed by its own guard.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "remote/net/asio_util.hpp"

namespace tavo::remote::net {

template <class Msg>
class TaskGroup {
 public:
  /// What next() yields: a child's message; or nothing when a child ended without one
  /// (it threw); or `cancelled` when the parent itself was cancelled while waiting.
  struct Next {
    bool cancelled = false;
    std::optional<Msg> msg;
  };

  explicit TaskGroup(asio::any_io_executor strand) : st_(std::make_shared<State>(strand)) {}
  ~TaskGroup() {
    cancel_all();
    st_->channel.close();
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `work` as a child. Call on the group's strand.
  void spawn(asio::awaitable<Msg> work) {
    auto& signal = st_->signals.emplace_back();
    ++running_;
    asio::co_spawn(
        st_->ex,
        [](std::shared_ptr<State> st, asio::awaitable<Msg> w) -> asio::awaitable<void> {
          std::optional<Msg> m;
          try {
            m.emplace(co_await std::move(w));
          } catch (...) {
            // A child that cannot finish reports that it ended without a result.
          }
          (void)st->channel.try_send(boost::system::error_code{}, std::move(m));
        }(st_, std::move(work)),
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }

  std::size_t running() const { return running_; }

  /// Waits for the next child to finish (call only while running() > 0).
  asio::awaitable<Next> next() {
    auto [ec, m] = co_await st_->channel.async_receive(use_nothrow);
    if (ec) co_return Next{true, std::nullopt};
    --running_;
    co_return Next{false, std::move(m)};
  }

  /// Cancels every child still running; their results, if any, still arrive.
  void cancel_all() {
    for (auto& s : st_->signals) s.emit(asio::cancellation_type::terminal);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor e) : ex(e), channel(e, 64) {}
    asio::any_io_executor ex;
    asio::experimental::channel<void(boost::system::error_code, std::optional<Msg>)> channel;
    std::deque<asio::cancellation_signal> signals;
  };
  std::shared_ptr<State> st_;
  std::size_t running_ = 0;
};

}  // namespace tavo::remote::net
