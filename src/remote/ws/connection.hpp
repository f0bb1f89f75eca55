#pragma once
// Frames over a stream. write_ws_frame writes one frame; WsConnection is the usual way to
// speak frames on one connection: it owns the stream, the receive buffer (seeded with the
// bytes read past the upgrade) and the fragment state, and reads within the caller's
// limits.
//
// Concurrency: a connection is used from its strand only; one read_frame and one write
// may be outstanding at a time (a reader task and a writer task), never two writes.
// Neither applies a time-out: callers bound each wait with with_timeout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/strand_check.hpp"
#include "remote/ws/frame.hpp"
#include "remote/net/stream.hpp"

namespace tavo::remote::ws {

namespace asio = boost::asio;

/// Writes one final frame and flushes. A masked frame gets a fresh random key and leaves
/// in one write, as does an unmasked one of at most 256 KiB; a larger unmasked payload is
/// written behind its header without being copied. Errors: the stream's, unchanged.
asio::awaitable<net::IoResult<void>> write_ws_frame(net::WsStream& writer, std::uint8_t opcode,
                                               std::span<const std::uint8_t> payload, bool mask);

class WsConnection {
 public:
  /// `mask`: whether written frames are masked (always for a client). `leftover`: bytes
  /// already read past the upgrade, parsed before anything read later.
  WsConnection(net::WsStream stream, bool mask, WsLimits limits = {},
               std::span<const std::uint8_t> leftover = {});

  /// The next message or control frame. Errors: the parser's (invalid_data), the
  /// stream's, "WebSocket connection closed" (unexpected_eof) at end of stream.
  asio::awaitable<net::IoResult<WsFrame>> read_frame();

  /// The two halves of read_frame, for readers that wait on more than the socket:
  /// the next frame already in the receive buffer (nothing when more bytes are needed;
  /// errors as read_frame's parser errors), and one read of the stream into the buffer
  /// (the byte count, 0 at end of stream). A read that completes is kept in the buffer
  /// even when its caller stopped waiting for it, so racing it against a timer or a
  /// command loses no bytes.
  net::IoResult<std::optional<WsFrame>> try_pop_frame();
  asio::awaitable<net::IoResult<std::size_t>> read_more();

  /// The payload of a whole final binary frame at the front of the receive buffer, not
  /// copied out: unmasked in place and valid until the next call on this connection (which
  /// consumes it). Nothing when the front holds anything else: try_pop_frame then.
  std::optional<std::span<std::uint8_t>> try_pop_binary_in_place();

  /// The payload of a frame read before, once its reader is done with it: a large one is
  /// kept (the largest given) for the next large binary frame, as in a run of file chunks.
  void give_back(std::string payload) {
    strand_check_.check();
    if (payload.capacity() >= kWsSpareMin && payload.capacity() > state_.spare.capacity())
      state_.spare = std::move(payload);
  }

  asio::awaitable<net::IoResult<void>> write_frame(std::uint8_t opcode,
                                              std::span<const std::uint8_t> payload);
  asio::awaitable<net::IoResult<void>> write_text(std::string_view text);
  asio::awaitable<net::IoResult<void>> write_binary(std::span<const std::uint8_t> bytes);

  /// Sends a close frame (with `code` as its two-byte body when given). The peer answers
  /// with its own close frame, which read_frame() returns; then drop the connection.
  asio::awaitable<net::IoResult<void>> close(std::optional<std::uint16_t> code = std::nullopt);

  /// The limits apply from the next read on (a session raises them once authenticated).
  void set_limits(const WsLimits& limits) {
    strand_check_.check();
    limits_ = limits;
  }
  /// Hands the connection to the tasks of `strand`, which alone use it from now on. Until
  /// then (or a first handing over) the strand of its first read or write owns it.
  void hand_to(const asio::any_io_executor& strand) { strand_check_.bind(strand); }
  net::WsStream& stream() { return stream_; }

 private:
#ifdef TAVO_STRAND_CHECKS
  // Binds the check to the caller's strand on first use, then checks it.
  asio::awaitable<void> enter();
#endif

  net::WsStream stream_;
  StrandCheck strand_check_{"a WebSocket connection"};  // the connection's state is its strand's
  bool mask_;
  WsLimits limits_;
  // Consumes the frame try_pop_binary_in_place handed out, before the buffer changes.
  void release_viewed() {
    buffer_.consume(viewed_);
    viewed_ = 0;
  }

  WsReadBuffer buffer_;
  std::size_t viewed_ = 0;  // bytes of the frame last handed out in place
  WsFragmentState state_;
  std::string scratch_;  // reused for whole-frame writes
};

}  // namespace tavo::remote::ws
