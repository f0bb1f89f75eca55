#pragma once
// Internal to the frame socket: one admitted connection, from its first message on. A
// reader relays the page's input and acknowledgements to the host's current session; a
// sender streams audio, cursor and video packets, woken by the session's notifiers. Both
// run on the connection's strand and follow the host id through reconnects.

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/frame_ws/frame_server.hpp"
#include "remote/ws/read_buffer.hpp"
#include "remote/ws/stream.hpp"

namespace tavo::remote::frame_ws {

struct FrameWsSessionContext {
  FrameWsClientLookup clients;
  std::chrono::milliseconds write_timeout{4000};
};

/// Runs until the page closes, a write fails or the reader stops. `received`: undecoded
/// bytes the page already sent.
boost::asio::awaitable<void> run_frame_ws_session(ws::WsStream stream, ws::WsReadBuffer received,
                                                  std::string host_id, std::shared_ptr<FrameWsClient> client,
                                                  FrameWsSessionContext ctx);

/// One unmasked binary frame: a 2-, 4- or 10-byte header and the payload, written without
/// copying the payload; each write bounded by `timeout` ("ws loopback write timeout").
boost::asio::awaitable<ws::IoResult<void>> send_binary_ws_frame(ws::WsStream& stream,
                                                                std::span<const std::uint8_t> payload,
                                                                std::chrono::milliseconds timeout);

}  // namespace tavo::remote::frame_ws
