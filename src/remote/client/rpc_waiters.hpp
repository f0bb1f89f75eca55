#pragma once
// The reply waiters of a session's request calls, by request id. The reader hands every
// event to `deliver`; the session's endings `clear` the table, which fails every waiting
// call; a call that times out or is abandoned removes its own entry.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/messages/event.hpp"

namespace tavo::remote::client {

namespace asio = boost::asio;

namespace detail {
struct ReplySlot;
}

/// What a waiting call receives: the host's event, or why the event could not be read.
using RpcReply = Result<proto::messages::TrpRpcMessage>;

class RpcWaiters {
 public:
  /// The receiving end of one call's reply.
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
    /// The reply; nothing when the table was cleared (the session ended) first.
    asio::awaitable<std::optional<RpcReply>> receive();
    /// A reply that is already there, without waiting.
    std::optional<RpcReply> try_receive();

   private:
    std::shared_ptr<detail::ReplySlot> slot_;
  };

  /// Registers the call with `id` for the request alternative `request_index`.
  /// `ex`: the caller's executor.
  Receiver add(std::uint64_t id, std::size_t request_index, asio::any_io_executor ex);
  void remove(std::uint64_t id);
  /// Whether a call waits under `id` (ids are never reused, so a false stays false).
  bool has(std::uint64_t id) const;
  /// With an id: that call, if it waits (an interim reply leaves it waiting). Without: the only waiting call, when the event is
  /// one of the possible answers to its request and not `targets_snapshot`.
  /// `event_index`: the event's alternative (ignored for an error reply).
  void deliver(std::optional<std::uint64_t> id, std::size_t event_index, RpcReply reply);
  /// Fails every waiting call ("the session ended").
  void clear();
  std::size_t size() const;

 private:
  struct Waiter {
    std::size_t request_index = 0;
    std::shared_ptr<detail::ReplySlot> slot;
  };
  mutable std::mutex lock_;
  std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace tavo::remote::client
