#pragma once
// How a session's request calls judge the host's answer: a failed call passes its error
// text on unchanged (time-outs, a lost session, the host's `error` replies), the expected
// event is the result, and any other event fails with the call's fixed text followed by
// the event's one-line text form. For the request call files of this folder only.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client::detail {

/// `unexpected`: the text put before the text form of a wrong event (a string literal).
template <class E>
Result<E> expect_reply(Result<proto::messages::TrpRpcMessage> reply, std::string_view unexpected) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* e = std::get_if<E>(&*reply)) return std::move(*e);
  return fail(std::string(unexpected) + proto::messages::event_text_form(*reply));
}

/// Sends `request` and waits up to `timeout_secs` for the event E.
template <class E>
asio::awaitable<Result<E>> call_expecting(TrpRemoteClient& client, proto::messages::TrpRpcRequest request,
                                          std::uint64_t timeout_secs, std::string_view unexpected) {
  auto reply = co_await client.call_rpc(std::move(request), timeout_secs);
  co_return expect_reply<E>(std::move(reply), unexpected);
}

/// The same with the wait given exactly.
template <class E>
asio::awaitable<Result<E>> call_expecting(TrpRemoteClient& client, proto::messages::TrpRpcRequest request,
                                          std::chrono::milliseconds limit, std::string_view unexpected) {
  auto reply = co_await client.call_rpc_within(std::move(request), limit);
  co_return expect_reply<E>(std::move(reply), unexpected);
}

}  // namespace tavo::remote::client::detail
