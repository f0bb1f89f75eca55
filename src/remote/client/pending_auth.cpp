#include "remote/client/pending_auth.hpp"

#include <algorithm>
#include <shared_mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "base/use_nothrow.hpp"

namespace tavo::remote::client {

namespace detail {
struct AuthReplyState {
  explicit AuthReplyState(asio::any_io_executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Result<void>)> channel;
};
}  // namespace detail

namespace {

std::optional<std::string_view> filter_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// ---- AuthReply -----------------------------------------------------------------------

AuthReply::AuthReply(std::shared_ptr<detail::AuthReplyState> state) : state_(std::move(state)) {}

AuthReply& AuthReply::operator=(AuthReply&& other) noexcept {
  if (this != &other) {
    if (state_) state_->channel.close();
    state_ = std::move(other.state_);
  }
  return *this;
}

AuthReply::~AuthReply() {
  if (state_) state_->channel.close();
}

void AuthReply::send(Result<void> verdict) {
  if (!state_) return;
  // A submitter that gave up has left the channel; the verdict is then simply dropped.
  (void)state_->channel.try_send(boost::system::error_code{}, std::move(verdict));
  state_.reset();
}

std::shared_ptr<PendingAuthInbox> make_pending_auth_inbox(asio::any_io_executor strand) {
  return std::make_shared<PendingAuthInbox>(Waker::create(std::move(strand)));
}

// ---- PendingAuthRegistry -------------------------------------------------------------

void PendingAuthRegistry::drop_closed_locked() {
  std::erase_if(entries_, [](const Entry& e) { return e.inbox->closed(); });
}

std::uint64_t PendingAuthRegistry::register_wait(std::string attempt_id, std::string host_id,
                                                 std::shared_ptr<PendingAuthInbox> inbox) {
  std::lock_guard lock(lock_);
  drop_closed_locked();
  const std::uint64_t id = next_id_;
  next_id_ = next_id_ == UINT64_MAX ? 1 : next_id_ + 1;
  entries_.push_back(Entry{std::move(attempt_id), std::move(host_id), std::move(inbox), id});
  return id;
}

void PendingAuthRegistry::unregister(std::uint64_t id) {
  std::lock_guard lock(lock_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

bool PendingAuthRegistry::cancel(std::optional<std::string_view> attempt_id,
                                 std::optional<std::string_view> host_id) {
  const auto attempt = filter_of(attempt_id);
  const auto host = filter_of(host_id);
  std::vector<std::shared_ptr<PendingAuthInbox>> cancelled;
  {
    std::lock_guard lock(lock_);
    drop_closed_locked();
    const std::size_t n = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) {
      bool match = true;
      if (attempt) {
        match = e.attempt_id == *attempt;
      } else if (host) {
        match = e.host_id == *host || n == 1;
      }
      if (match) cancelled.push_back(e.inbox);
      return match;
    });
  }
  for (auto& inbox : cancelled) inbox->push(PendingAuthCancel{});
  return !cancelled.empty();
}

Result<std::shared_ptr<PendingAuthInbox>> PendingAuthRegistry::target_for_submit(
    std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id) {
  const auto attempt = filter_of(attempt_id);
  const auto host = filter_of(host_id);
  std::lock_guard lock(lock_);
  drop_closed_locked();
  auto newest = [&](auto pred) -> const Entry* {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (pred(*it)) return &*it;
    return nullptr;
  };
  const Entry* target = nullptr;
  if (attempt) target = newest([&](const Entry& e) { return e.attempt_id == *attempt; });
  if (!target && host) target = newest([&](const Entry& e) { return e.host_id == *host; });
  if (!target) return fail("当前远控连接验证已结束或超时，请重新发起连接");
  return target->inbox;
}

std::size_t PendingAuthRegistry::size() {
  std::lock_guard lock(lock_);
  drop_closed_locked();
  return entries_.size();
}

asio::awaitable<Result<void>> submit_pending_auth(PendingAuthRegistry& registry,
                                                  std::optional<std::string> attempt_id,
                                                  std::optional<std::string> host_id,
                                                  std::string pin,
                                                  std::optional<bool> trust_this_device,
                                                  std::chrono::steady_clock::duration limit) {
  SecretText typed(std::move(pin));
  const std::string_view trimmed = trim_white_space(typed.view());
  if (trimmed.empty()) co_return fail("请输入安全码或连接密码");
  auto target = registry.target_for_submit(attempt_id, host_id);
  if (!target) co_return std::unexpected(std::move(target.error()));

  auto state = std::make_shared<detail::AuthReplyState>(co_await asio::this_coro::executor);
  PendingAuthSubmit submit{SecretText(std::string(trimmed)), trust_this_device, AuthReply(state)};
  typed.wipe();
  if (!(*target)->push(std::move(submit))) co_return fail("远控连接验证通道已关闭，请重新连接");

  auto verdict = [](std::shared_ptr<detail::AuthReplyState> st) -> asio::awaitable<Result<void>> {
    auto [ec, r] = co_await st->channel.async_receive(use_nothrow);
    if (ec) co_return fail("远控连接已关闭");
    co_return r;
  };
  co_return co_await with_timeout(verdict(state), limit, std::string("验证响应超时，请重试"));
}

// ---- notifier ------------------------------------------------------------------------

void AuthPendingNotifierSlot::set(AuthPendingNotifier notifier) {
  std::shared_ptr<const AuthPendingNotifier> next;
  if (notifier) next = std::make_shared<const AuthPendingNotifier>(std::move(notifier));
  std::unique_lock lock(lock_);
  notifier_.swap(next);
  // The previous callback (now in `next`) is released after the lock.
  lock.unlock();
}

std::shared_ptr<const AuthPendingNotifier> AuthPendingNotifierSlot::get() const {
  std::shared_lock lock(lock_);
  return notifier_;
}

}  // namespace tavo::remote::client
