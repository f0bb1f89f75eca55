/*
 * Wakes calls that wait on a host when that host, or every host, is paused or resumed. A
 * McpPauseWatch lists its waker in the signal's shared state and sleeps on that same waker;
 * notify_host and notify_all poke the matching entries, and the destructor removes its own. One
 * mutex guards the list and the ids. The signal owns the state while watches hold it weakly, so
 * either side may go first.
 */
#include "remote/mcp_core/pause_signal.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavo::remote::mcp_core {

struct McpPauseSignal::State {
  struct Listener {
    std::uint64_t id = 0;
    std::string host_id;
    std::weak_ptr<Waker> waker;
  };
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::vector<Listener> listeners;

  // Pokes under the lock: once a watch has left (under this lock), nothing here holds its
  // waker, which belongs to the watching call's runtime.
  template <class Pred>
  void poke_if(Pred matches) {
    std::lock_guard lock(mu);
    for (const auto& l : listeners) {
      if (!matches(l)) continue;
      if (auto w = l.waker.lock()) w->poke();
    }
  }
};

McpPauseSignal::McpPauseSignal() : state_(std::make_shared<State>()) {}

void McpPauseSignal::notify_host(std::string_view host_id) {
  // Trimmed here and at registration, so " pc1 " reaches a watch on "pc1".
  const std::string_view id = trim_white_space(host_id);
  state_->poke_if([id](const State::Listener& l) { return l.host_id == id; });
}

void McpPauseSignal::notify_all() {
  state_->poke_if([](const State::Listener&) { return true; });
}

McpPauseWatch::McpPauseWatch(McpPauseSignal& signal, std::string_view host_id, boost::asio::any_io_executor ex)
    : waker_(Waker::create(std::move(ex))), state_(signal.state_) {
  std::lock_guard lock(signal.state_->mu);
  id_ = signal.state_->next_id++;
  signal.state_->listeners.push_back({id_, std::string(trim_white_space(host_id)), waker_});
}

McpPauseWatch::~McpPauseWatch() {
  if (auto st = state_.lock()) {
    std::lock_guard lock(st->mu);
    // Removed by id, since several watches may share a host.
    std::erase_if(st->listeners, [this](const McpPauseSignal::State::Listener& l) { return l.id == id_; });
  }
}

boost::asio::awaitable<bool> McpPauseWatch::wait_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await waker_->wait_until(deadline);
}

}  // namespace tavo::remote::mcp_core
