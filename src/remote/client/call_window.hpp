#pragma once
// The calls of one transfer in flight, oldest first (the chunks of an upload, the chunk
// requests of a download). Calls start on one strand in the order they are made, so the
// host receives them in that order; it answers them in that order too. Each call keeps
// the session alive until it ends (answered, timed out or failed), also when the window
// is gone: a transfer abandoned by its caller leaves nothing waiting on it. For the
// request call files of this folder only.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "base/result.hpp"
#include "base/use_nothrow.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client::detail {

class CallWindow {
 public:
  CallWindow(TrpRemoteClient& client, const asio::any_io_executor& executor, std::uint64_t timeout_secs)
      : client_(client.shared_from_this()), strand_(asio::make_strand(executor)), timeout_secs_(timeout_secs) {}

  std::size_t size() const { return calls_.size(); }

  void send(proto::messages::TrpRpcRequest request) {
    auto reply = std::make_shared<ReplyChannel>(strand_, 1);
    asio::co_spawn(strand_, client_->call_rpc(std::move(request), timeout_secs_),
                   [reply, keep = client_](std::exception_ptr failed, Result<proto::messages::TrpRpcMessage> r) {
                     if (failed) r = fail(std::string("chunk call failed"));
                     (void)reply->try_send(boost::system::error_code{}, std::move(r));
                   });
    calls_.push_back(std::move(reply));
  }

  /// The outcome of the oldest call (the host's error reply as a failure, as call_rpc's).
  asio::awaitable<Result<proto::messages::TrpRpcMessage>> settle_oldest() {
    auto reply = std::move(calls_.front());
    calls_.pop_front();
    auto [ec, r] = co_await reply->async_receive(use_nothrow);
    if (ec) co_return fail("chunk call failed: " + ec.message());
    co_return std::move(r);
  }

  /// Waits out every call still in flight, whatever their outcome.
  asio::awaitable<void> drain() {
    while (!calls_.empty()) (void)co_await settle_oldest();
  }

 private:
  using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                   Result<proto::messages::TrpRpcMessage>)>;

  std::shared_ptr<TrpRemoteClient> client_;
  asio::any_io_executor strand_;
  std::uint64_t timeout_secs_;
  std::deque<std::shared_ptr<ReplyChannel>> calls_;
};

}  // namespace tavo::remote::client::detail
