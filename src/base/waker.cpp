#include "base/waker.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fresh_strand.hpp"
#include "base/runtime.hpp"
#include "base/use_nothrow.hpp"

namespace tavo {

struct Waker::Impl {
  explicit Impl(asio::any_io_executor ex)
      : context(context_share(ex)), strand(is_strand(ex) ? ex : fresh_strand(ex)), timer(ex) {}
  // The timer and the strand go before the context they return to, which stays while the
  // waker does (its owner may let go of it after the runtime has ended).
  std::shared_ptr<const void> context;
  // The timer is armed and cancelled on a strand: its owner may run on a context with
  // several threads and no strand, and a poke's cancel must never run beside the owner
  // arming the timer. An owner on a strand lends its own (a strand of it would make every
  // wake-up queue twice).
  asio::any_io_executor strand;
  asio::steady_timer timer;  // touched on `strand` only
  std::atomic<bool> poked{false};
  std::atomic<bool> parked{false};
};

Waker::Waker(asio::any_io_executor strand) : impl_(std::make_unique<Impl>(std::move(strand))) {}
Waker::~Waker() = default;

std::shared_ptr<Waker> Waker::create(asio::any_io_executor strand) {
  return std::shared_ptr<Waker>(new Waker(std::move(strand)));
}

void Waker::poke() noexcept {
  // Dekker pair with wait_until: the flag is raised before `parked` is read, and the owner
  // parks before it reads the flag, so at least one of them sees the other.
  impl_->poked.store(true, std::memory_order_seq_cst);
  if (!impl_->parked.exchange(false, std::memory_order_seq_cst)) return;
  try {
    asio::post(impl_->strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->impl_->timer.cancel();
    });
  } catch (...) {
    // A stopped executor: its owner is going away and needs no wake-up.
  }
}

asio::awaitable<bool> Waker::wait_until(Clock::time_point deadline) {
  impl_->parked.store(true, std::memory_order_seq_cst);
  if (impl_->poked.exchange(false, std::memory_order_seq_cst)) {
    impl_->parked.store(false, std::memory_order_seq_cst);
    co_return true;
  }
  // The timer is armed on its strand, where a poke's cancel runs too. A poke that came
  // before the arming is seen there and ends the wait at once; one that comes after still
  // finds `parked` set and posts its cancel behind the arming. A cancel posted by a poke
  // from before this wait may end it early; harmless.
  auto arm = [self = shared_from_this(), deadline](auto handler) {
    asio::dispatch(self->impl_->strand, [self, deadline, handler = std::move(handler)]() mutable {
      auto& timer = self->impl_->timer;
      timer.expires_at(deadline);
      timer.async_wait(std::move(handler));
      if (self->impl_->poked.load(std::memory_order_seq_cst)) timer.cancel();
    });
  };
  auto wait = asio::async_initiate<decltype(use_nothrow), void(boost::system::error_code)>(std::move(arm), use_nothrow);
  (void)co_await std::move(wait);
  impl_->parked.store(false, std::memory_order_seq_cst);
  co_return impl_->poked.exchange(false, std::memory_order_seq_cst);
}

void WakeRelay::attach(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(mu_);
  waker_ = waker;
}

void WakeRelay::detach() {
  std::lock_guard lock(mu_);
  waker_.reset();
}

void WakeRelay::poke() {
  std::lock_guard lock(mu_);
  if (auto waker = waker_.lock()) waker->poke();
}

struct Notifier::Subscription::State {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::weak_ptr<Waker>>> listeners;
};

Notifier::Subscription::~Subscription() { reset(); }

Notifier::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Notifier::Subscription& Notifier::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Notifier::Subscription::reset() {
  if (auto st = state_.lock()) {
    std::lock_guard lock(st->mu);
    std::erase_if(st->listeners, [this](const auto& l) { return l.first == id_; });
  }
  state_.reset();
  id_ = 0;
}

Notifier::Notifier() : state_(std::make_shared<Subscription::State>()) {}
Notifier::~Notifier() = default;

Notifier::Subscription Notifier::subscribe(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->listeners, [](const auto& l) { return l.second.expired(); });
  const std::uint64_t id = state_->next_id++;
  state_->listeners.emplace_back(id, waker);
  return Subscription(state_, id);
}

void Notifier::notify() {
  // Poked under the lock, which a dropped subscription takes too: once an owner's
  // subscription is gone no notifier holds its waker, so the owner lets it go on its own
  // thread, before its context ends. A poke only posts; it never calls back in here.
  std::lock_guard lock(state_->mu);
  for (const auto& l : state_->listeners) {
    if (auto w = l.second.lock()) w->poke();
  }
}

}  // namespace tavo
