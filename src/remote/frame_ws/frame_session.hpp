#pragma once
// Internal to the frame socket: one admitted connection, from its first message on. A
// reader relays the page's input and acknowledgements to the host's current session; a
// sender streams audio, cursor and video packets, woken by the session's notifiers. Both
// run on the connection's strand and follow the host id through reconnects.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/wire/video.hpp"
#include "remote/frame_ws/frame_server.hpp"
#include "remote/ws/frame.hpp"
#include "remote/ws/read_buffer.hpp"
#include "remote/net/stream.hpp"

namespace tavo::remote::frame_ws {

struct FrameWsSessionContext {
  FrameWsClientLookup clients;
  std::chrono::milliseconds write_timeout{4000};
  std::chrono::milliseconds raw_ack_wait{250};
  std::function<void(const std::string& host_id)> on_page_input;
};

/// Runs until the page closes, a write fails or the reader stops. `received`: undecoded
/// bytes the page already sent. Each write may take `ctx.write_timeout`; a page that
/// sends more than 64 KiB of pings whose answers it does not read is cut. Raw pictures go
/// one at a time: the next waits for the page's acknowledgement of the one before (at most
/// `ctx.raw_ack_wait`), so a page that draws slower than they come is never flooded.
boost::asio::awaitable<void> run_frame_ws_session(net::WsStream stream, ws::WsReadBuffer received,
                                                  std::string host_id, std::shared_ptr<FrameWsClient> client,
                                                  FrameWsSessionContext ctx);

/// A binary message from the page: a video acknowledgement (first byte 0x11) goes to the
/// session's media state unless `forward_acks` is false, an input packet to the host
/// (`on_input` is called first); anything else is dropped. The acknowledgement read, if it
/// was one.
std::optional<proto::wire::VideoFrameAck> relay_page_binary(FrameWsClient& client, std::span<const std::uint8_t> bytes,
                                                            bool forward_acks = true,
                                                            const std::function<void()>& on_input = {});

/// The page's first message {"op":"auth","ticket":...} (text, at most kAuthMessageMax
/// bytes): the host id its ticket names, the ticket then used up; none otherwise.
std::optional<std::string> host_of_auth_message(const ws::WsFrame& frame, FrameWsTicketStore& tickets);

/// One unmasked binary frame: a 2-, 4- or 10-byte header and the payload, written without
/// copying the payload; bounded by the stream's own write time-out.
boost::asio::awaitable<net::IoResult<void>> send_binary_ws_frame(net::WsStream& stream,
                                                                std::span<const std::uint8_t> payload);

}  // namespace tavo::remote::frame_ws
