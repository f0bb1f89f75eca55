#pragma once
// Waiting for the next frame of a connection until a deadline, or until a waker rings
// (a command, the session's shutdown). Bytes that arrive are never lost: they stay in the
// connection's buffer even when the wait ends for another reason.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/waker.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::remote::client {

namespace asio = boost::asio;

struct FrameWait {
  enum class Outcome : std::uint8_t {
    frame,          // `frame` holds the next frame
    end_of_stream,  // the peer finished its side
    timed_out,      // the deadline passed
    woken,          // the waker rang first
    failed,         // a read or frame error; `error` holds its text
  };
  Outcome outcome = Outcome::failed;
  ws::WsFrame frame;
  std::string error;
};

/// Frames already buffered come first, without waiting. `waker` may be null.
asio::awaitable<FrameWait> next_frame(ws::WsConnection& conn,
                                      std::chrono::steady_clock::time_point deadline,
                                      Waker* waker = nullptr);

}  // namespace tavo::remote::client
