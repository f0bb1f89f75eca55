#include "remote/cloud/signal_brokers.hpp"

#include "base/utf8.hpp"

namespace tavo::remote::cloud {
namespace {

template <class Reply>
void answer_busy(std::optional<Reply>& reply) {
  if (reply) reply->send(fail(std::string(kSignalBusy)));
}

}  // namespace

SignalCommandQueue::SignalCommandQueue(const std::shared_ptr<Waker>& waker) { relay_.attach(waker); }

SignalCommandQueue::Offer SignalCommandQueue::offer(SignalBrokerCmd& cmd) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::closed;
    if (items_.size() >= kSignalBrokerQueueCap) return Offer::full;
    items_.push_back(std::move(cmd));
  }
  relay_.poke();
  return Offer::taken;
}

std::optional<SignalBrokerCmd> SignalCommandQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

void SignalCommandQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  relay_.detach();
}

bool SignalCommandQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool SignalBroker::send(SignalBrokerCmd cmd) const {
  const auto queue = queue_.lock();
  if (!queue) return false;  // the reply closes with the command
  switch (queue->offer(cmd)) {
    case SignalCommandQueue::Offer::taken:
      return true;
    case SignalCommandQueue::Offer::full:
      std::visit([](auto& c) { answer_busy(c.reply); }, cmd.command);
      return false;
    case SignalCommandQueue::Offer::closed:
      return false;  // the reply closes with the command
  }
  return false;
}

std::string broker_base_key(std::string_view cloud_base_url) {
  std::string_view base = trim_white_space(cloud_base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

void SignalBrokerRegistry::register_queue(std::string_view cloud_base_url, std::string access_token,
                                          const std::shared_ptr<SignalCommandQueue>& queue) {
  std::unique_lock guard(lock_);
  entries_.insert_or_assign(std::pair(broker_base_key(cloud_base_url), std::move(access_token)), queue);
}

std::optional<SignalBroker> SignalBrokerRegistry::active(std::string_view cloud_base_url,
                                                         std::string_view access_token) const {
  std::shared_ptr<SignalCommandQueue> queue;
  {
    std::shared_lock guard(lock_);
    const auto it = entries_.find(std::pair(broker_base_key(cloud_base_url), std::string(access_token)));
    if (it == entries_.end()) return std::nullopt;
    queue = it->second.lock();
  }
  if (!queue || queue->closed()) return std::nullopt;
  return SignalBroker(queue);
}

void SignalBrokerRegistry::clear() {
  std::unique_lock guard(lock_);
  entries_.clear();
}

}  // namespace tavo::remote::cloud
