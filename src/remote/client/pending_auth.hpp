#pragma once
// The meeting point of a connect that waits for the host's decision and the rest of the
// program: the registry of the waits in progress, the slot of the notifier that tells the
// front-end a wait has begun, and the two ways to reach a wait (submit a typed PIN or
// token and receive the verdict, or cancel it). A controller keeps one registry and one
// slot, in the context its connects share (controller_context.hpp).
//
// A PIN goes only to the wait it was typed for: the newest wait with the given attempt
// id, else the newest with the given host id. Cancels may also reach a lone wait by any
// host filter (a cancel reveals nothing).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/client/auth_notice.hpp"
#include "remote/client/closable_queue.hpp"
#include "remote/client/secret_text.hpp"

namespace tavo::remote::client {

namespace asio = boost::asio;

namespace detail {
struct AuthReplyState;
}

/// The verdict side of one submission. Answered at most once; dropped unanswered, the
/// submitter sees a closed channel. Safe to use from any thread.
class AuthReply {
 public:
  AuthReply() = default;
  explicit AuthReply(std::shared_ptr<detail::AuthReplyState> state);
  AuthReply(AuthReply&&) noexcept = default;
  AuthReply& operator=(AuthReply&&) noexcept;
  AuthReply(const AuthReply&) = delete;
  AuthReply& operator=(const AuthReply&) = delete;
  ~AuthReply();

  void send(Result<void> verdict);
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::AuthReplyState> state_;
};

struct PendingAuthCancel {};
struct PendingAuthSubmit {
  SecretText secret;  // trimmed
  std::optional<bool> trust_this_device;
  AuthReply reply;
};
using PendingAuthCmd = std::variant<PendingAuthCancel, PendingAuthSubmit>;

/// The waiting connect's end of its command channel (unbounded, in arrival order); its
/// waker belongs to the waiting connect's strand.
using PendingAuthInbox = ClosableQueue<PendingAuthCmd>;
std::shared_ptr<PendingAuthInbox> make_pending_auth_inbox(asio::any_io_executor strand);

class PendingAuthRegistry {
 public:
  /// Adds a wait; returns its registration id (1, 2, ...; 0 is never handed out).
  std::uint64_t register_wait(std::string attempt_id, std::string host_id,
                              std::shared_ptr<PendingAuthInbox> inbox);
  /// Removes every entry with the id.
  void unregister(std::uint64_t id);
  /// Trimmed filters, blank meaning none: the attempt id matches exactly; else the host id
  /// matches, or any host filter reaches a lone wait; no filter cancels every wait. True
  /// when at least one wait was cancelled.
  bool cancel(std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id);
  /// The inbox a PIN typed for (attempt id, host id) goes to. Error texts as
  /// `submit_pending_auth`.
  Result<std::shared_ptr<PendingAuthInbox>> target_for_submit(
      std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id);
  std::size_t size();

 private:
  struct Entry {
    std::string attempt_id;
    std::string host_id;
    std::shared_ptr<PendingAuthInbox> inbox;
    std::uint64_t id = 0;
  };
  void drop_closed_locked();

  std::mutex lock_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

/// Keeps one registration in `registry` (which outlives it); dropping it removes the entry.
class PendingAuthRegistrationGuard {
 public:
  PendingAuthRegistrationGuard(PendingAuthRegistry& registry, std::uint64_t id) : registry_(registry), id_(id) {}
  PendingAuthRegistrationGuard(const PendingAuthRegistrationGuard&) = delete;
  PendingAuthRegistrationGuard& operator=(const PendingAuthRegistrationGuard&) = delete;
  ~PendingAuthRegistrationGuard() { registry_.unregister(id_); }

 private:
  PendingAuthRegistry& registry_;
  std::uint64_t id_;
};

/// Hands a typed PIN or token to the wait of `registry` it was typed for and waits for the
/// verdict (the registry is asked before the first wait only).
/// Errors: "请输入安全码或连接密码" (blank), "当前远控连接验证已结束或超时，请重新发起连接"
/// (no such wait), "远控连接验证通道已关闭，请重新连接" (the wait has gone), the verdict's
/// text (the host's message for a wrong PIN, "已提交新的验证请求" when a newer submission
/// replaced this one, or how the wait ended), "远控连接已关闭" (the wait ended without
/// answering), "验证响应超时，请重试" (no verdict within `limit`).
asio::awaitable<Result<void>> submit_pending_auth(
    PendingAuthRegistry& registry, std::optional<std::string> attempt_id, std::optional<std::string> host_id,
    std::string pin, std::optional<bool> trust_this_device,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(12));

/// The front-end's callback; called once, synchronously, on the waiting connect's task.
using AuthPendingNotifier = std::function<void(const AuthPendingNotice&)>;

/// Where the callback is installed. Any thread; the callback replaced is released after
/// the slot's lock.
class AuthPendingNotifierSlot {
 public:
  /// Installs the callback, replacing any earlier one (an empty function removes it).
  void set(AuthPendingNotifier notifier);
  /// The callback installed; null without one.
  std::shared_ptr<const AuthPendingNotifier> get() const;

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const AuthPendingNotifier> notifier_;
};

}  // namespace tavo::remote::client
