#pragma once
// The session writer: the one task that writes a host connection's WebSocket. It takes
// control items first and video items only when no control item waits; seals everything
// after the handshake reply with the session's sending half; sends audio and video over
// the UDP fast path when that path is usable (not paused, active; for video, a frame the
// link carries within the send backlog's budget), video over an active media lane next,
// else over the WebSocket; and reports how long each video frame took.
//
// What it writes is counted in the session's send backlog, which paces live video by what
// the link drains. A control record larger than a piece is handed to the connection a piece
// at a time, each once the backlog has room for it (or after a bounded wait), so a large
// reply never fills the transport's queue at once: the bytes still to go stay in the record
// (unless the peer is on this machine: its queue empties as fast as it fills). So does a video frame the backlog has no room for, once the link's rate is known.
//
// It ends when the control queue is closed and empty, the video queue is closed, a write
// fails, or a close frame has been written; then it closes the flush queue and the media
// lane queue and tells the session through `on_end`.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "remote/net/drain.hpp"
#include "remote/server/outbound.hpp"
#include "remote/server/send_backlog.hpp"
#include "remote/ws/connection.hpp"

namespace tavo::remote::server {

inline constexpr std::size_t kVideoSealBuffer = 98'304;
inline constexpr std::size_t kMaxFastPathAudio = 1'120;
inline constexpr std::size_t kMediaLaneQueueCapacity = 8;

struct MediaLaneChannel;  // media_lane_channel.hpp

/// The writer's side of a session's media lanes: the shared frame channel of capacity 8
/// (every lane takes from it; a frame that finds it full goes over the socket) and whether
/// any lane is up.
struct MediaLaneLink {
  std::shared_ptr<MediaLaneChannel> channel;
  std::shared_ptr<std::atomic<bool>> active;
};

struct SessionWriterIo {
  std::shared_ptr<ws::WsConnection> conn;
  std::shared_ptr<Waker> waker;  // the writer's own; the queues below poke it
  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<VideoQueue> video;
  std::shared_ptr<FlushQueue> flush;
  std::optional<MediaLaneLink> lane;
  /// Told of every write, and of each video frame taken and written (may be null).
  std::shared_ptr<SendBacklog> backlog;
  /// Reads how far the connection has drained (may be null: large records then go whole).
  std::function<std::optional<net::DrainReading>()> drain;
  std::function<void()> on_end;
  /// The peer is this machine: its queue drains at the speed of memory, so a large control
  /// record goes whole instead of a piece at a time with waits between the pieces.
  bool whole_records = false;
};

boost::asio::awaitable<void> run_session_writer(SessionWriterIo io);

}  // namespace tavo::remote::server
