#pragma once
// Requests to the cloud's signalling service from outside the mesh agent (the self-hosted
// bridge, the punch-hole request). The agent's live connection answers through its broker
// within the requester's own wait; without it the requester opens a short-lived connection
// of its own: "wss://" only ("ws://" only for a cloud on this machine), authenticated as a
// controller before anything else, closed with a close frame when the request is done.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/wake_queue.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/net/stream.hpp"

namespace tavo::remote::cloud {

/// Bound of dialling, upgrading and the first writes of an own connection.
inline constexpr std::chrono::seconds kOwnSignalConnectBound{10};

struct OwnSignalConnection {
  net::WsStream stream;
  std::vector<std::uint8_t> leftover;  // read past the upgrade answer; parse first
};

/// Connects to the cloud's "/v1/signal" and writes the `authenticate_session` frame.
/// Errors: "signal connect failed: ..." (also for a plain-HTTP cloud that is not on this
/// machine, before any network use), the writer's or the write's text. Each step of the
/// connect is bounded; callers bound the whole with kOwnSignalConnectBound. It dials with
/// `net_caches` (without them: kNoNetCaches).
boost::asio::awaitable<Result<OwnSignalConnection>> open_own_signal_connection(std::shared_ptr<net::NetCaches> net_caches,
                                                                               const CloudClient& cloud,
                                                                               std::string access_token,
                                                                               std::string controller_device_id);

/// One masked text frame carrying `message`. Errors: the writer's, the stream's text.
boost::asio::awaitable<Result<void>> write_signal_message(net::WsStream& stream,
                                                          const proto::cloud::SignalEnvelope& message);

/// A masked close frame with an empty payload; its outcome does not matter.
boost::asio::awaitable<void> close_own_signal_connection(net::WsStream& stream);

/// The broker's reply within `wait`; none when the reply closed unanswered or the wait
/// passed (the receiver is left as it is; dropping it closes the reply for the agent).
boost::asio::awaitable<std::optional<Result<void>>> await_broker_reply(OneShot<Result<void>>::Receiver& reply,
                                                                       std::chrono::milliseconds wait);
boost::asio::awaitable<std::optional<Result<std::vector<std::string>>>> await_broker_reply(
    OneShot<Result<std::vector<std::string>>>::Receiver& reply, std::chrono::milliseconds wait);

}  // namespace tavo::remote::cloud
