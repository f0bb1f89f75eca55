#include "remote/client/rpc_waiters.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote/client/reply_kinds.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::client {

namespace detail {
struct ReplySlot {
  explicit ReplySlot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, RpcReply)> channel;
};
}  // namespace detail

namespace {
constexpr std::size_t kTargetsSnapshot = [] {
  for (std::size_t i = 0; i < proto::messages::kEventTags.size(); ++i)
    if (proto::messages::kEventTags[i] == "targets_snapshot") return i;
  return std::size_t{0};
}();
}  // namespace

asio::awaitable<std::optional<RpcReply>> RpcWaiters::Receiver::receive() {
  auto [ec, reply] = co_await slot_->channel.async_receive(use_nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(reply);
}

std::optional<RpcReply> RpcWaiters::Receiver::try_receive() {
  std::optional<RpcReply> out;
  (void)slot_->channel.try_receive([&](boost::system::error_code ec, RpcReply reply) {
    if (!ec) out.emplace(std::move(reply));
  });
  return out;
}

RpcWaiters::Receiver RpcWaiters::add(std::uint64_t id, std::size_t request_index,
                                     asio::any_io_executor ex) {
  auto slot = std::make_shared<detail::ReplySlot>(std::move(ex));
  std::lock_guard lock(lock_);
  waiters_[id] = Waiter{request_index, slot};
  return Receiver(slot);
}

void RpcWaiters::remove(std::uint64_t id) {
  std::shared_ptr<detail::ReplySlot> gone;
  std::lock_guard lock(lock_);
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    gone = std::move(it->second.slot);
    waiters_.erase(it);
  }
}

bool RpcWaiters::has(std::uint64_t id) const {
  std::lock_guard lock(lock_);
  return waiters_.contains(id);
}

void RpcWaiters::deliver(std::optional<std::uint64_t> id, std::size_t event_index,
                         RpcReply reply) {
  std::shared_ptr<detail::ReplySlot> slot;
  {
    std::lock_guard lock(lock_);
    if (id) {
      auto it = waiters_.find(*id);
      if (it == waiters_.end()) return;
      if (reply && is_interim_reply(it->second.request_index, event_index)) return;
      slot = std::move(it->second.slot);
      waiters_.erase(it);
    } else {
      if (!reply || waiters_.size() != 1 || event_index == kTargetsSnapshot) return;
      auto it = waiters_.begin();
      if (!is_possible_reply(it->second.request_index, event_index)) return;
      slot = std::move(it->second.slot);
      waiters_.erase(it);
    }
  }
  // Capacity 1 and one delivery per slot: the send never waits.
  (void)slot->channel.try_send(boost::system::error_code{}, std::move(reply));
}

void RpcWaiters::clear() {
  std::map<std::uint64_t, Waiter> gone;
  {
    std::lock_guard lock(lock_);
    gone.swap(waiters_);
  }
  for (auto& [id, w] : gone) w.slot->channel.close();
}

std::size_t RpcWaiters::size() const {
  std::lock_guard lock(lock_);
  return waiters_.size();
}

}  // namespace tavo::remote::client
