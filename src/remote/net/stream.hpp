#pragma once
// The byte stream under every WebSocket: plain TCP, TLS over TCP, the reliable stream over
// UDP, or a wrapper that counts a relay session's bytes. The upgrade code, the frame codec
// and the sessions above see this one type.
//
// Concurrency: a stream belongs to one connection and is used from that connection's
// strand only. One read and one write may be outstanding at the same time (a reader task
// and a writer task of the connection); two reads, or two writes, may not.
//
// Time-outs are a property of the stream, so no caller can forget to bound a wait: whoever
// makes a stream states its role, which bounds it from its first operation on, and a
// connection with bounds of its own replaces them (set_timeouts). One watchdog per stream,
// no timer armed per operation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote/net/drain.hpp"
#include "remote/net/io_error.hpp"
#include "remote/net/relay_meter.hpp"

namespace tavo::remote::net {

namespace asio = boost::asio;

enum class WsStreamKind : std::uint8_t { tcp, tls, udp, metered };

/// One kind of transport. Implement it to carry WebSockets over something new (the
/// reliable UDP stream does).
class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  virtual WsStreamKind kind() const = 0;
  virtual asio::any_io_executor executor() = 0;
  /// Reads at least one byte into `buffer` (non-empty); 0 means the peer finished.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  /// Writes all of `first` then all of `second` (a gather write: no copy is made).
  virtual asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                                    std::span<const std::uint8_t> second) = 0;
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  /// Ends the write side (TLS: one close notification, then the TCP write side).
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  /// Drops the connection at once: TCP is reset (linger 0), TLS sends no close notification.
  virtual void abort() noexcept = 0;
  /// The transport a wrapper passes its bytes to; null for a transport of its own.
  virtual const ByteTransport* wrapped() const { return nullptr; }
  /// Where the connection's sending stands; nothing when the transport cannot tell. Safe
  /// from any thread while the transport lives (it asks the kernel or its own counters).
  virtual std::optional<DrainReading> drain() const { return std::nullopt; }
};

/// How long a stream's operations may take; zero means no bound.
struct StreamTimeouts {
  std::chrono::milliseconds read{0};  // a read may wait this long for its first byte
  // Writes may go this long without progress: on a transport that reports its drain, the
  // connection is stalled when bytes wait in it and the peer acknowledges none of them for
  // this long (a slow link takes as long as it needs; a peer that stops reading is cut
  // even while no write blocks); on others each write must be handed over whole within it.
  std::chrono::milliseconds write{0};
};

/// What a stream is for, and so how it is bounded until its connection says otherwise.
/// Every stream is made with one: there is no stream without a role.
class StreamRole {
 public:
  /// A session's connection to its peer (host and controller sessions, media lanes, the
  /// cloud's signalling): a peer that stops taking writes is cut; reads wait on the
  /// session's own keep-alive and idle bounds.
  static constexpr StreamRole control() { return {"control channel", {.read = kNone, .write = kTenSeconds}}; }
  /// A leg to a relay that may wait unpaired for its peer: bounded as a control channel,
  /// which it becomes once paired.
  static constexpr StreamRole relay_leg() { return {"relay leg", {.read = kNone, .write = kTenSeconds}}; }
  /// A page or a local program over loopback (the web shell, the frame socket, the MCP
  /// gateway): a page that stops reading is cut.
  static constexpr StreamRole page() { return {"local page", {.read = kNone, .write = kTenSeconds}}; }
  /// No bound at all. Each use says why nothing bounds the stream.
  static constexpr StreamRole unbounded() { return {"unbounded", {}}; }
  /// A role with bounds of its own, for tests: those that must not wait out a real bound,
  /// and their own peers, which bound their waits themselves (tests/support).
  static constexpr StreamRole custom(const char* name, StreamTimeouts bounds) { return {name, bounds}; }

  constexpr const char* name() const { return name_; }
  constexpr const StreamTimeouts& bounds() const { return bounds_; }

 private:
  static constexpr std::chrono::milliseconds kNone{0};
  static constexpr std::chrono::milliseconds kTenSeconds{10'000};
  constexpr StreamRole(const char* name, StreamTimeouts bounds) : name_(name), bounds_(bounds) {}
  const char* name_;
  StreamTimeouts bounds_;
};

class StreamWatchdog;

class WsStream {
 public:
  /// No stream (a place to move one into).
  WsStream() = default;
  /// A stream over `transport`, bounded by `role` from its first read or write on (the
  /// watchdog acts on the strand that operation runs on: the connection's).
  WsStream(std::unique_ptr<ByteTransport> transport, StreamRole role);
  WsStream(WsStream&& other) noexcept = default;
  WsStream& operator=(WsStream&& other) noexcept;
  ~WsStream();

  /// Wraps `inner` so that every byte read and written is added to `meter`; the meter's
  /// active_streams count is raised now and lowered when the wrapper is dropped. The
  /// wrapper takes over the bounds of `inner`, role or set.
  static WsStream metered(WsStream inner, std::shared_ptr<RelayByteMeter> meter);

  explicit operator bool() const { return t_ != nullptr; }
  WsStreamKind kind() const { return t_->kind(); }
  asio::any_io_executor executor() const { return t_->executor(); }

  /// Bounds every later read and write of the stream (zero: no bound; a new call replaces
  /// the bounds, and an operation under way keeps the start it had). An operation that
  /// overruns its bound (a write: goes that long without progress, see StreamTimeouts)
  /// ends the connection at once (abort) and returns "read timed out" or "write timed out"
  /// (timed_out), as does every operation after it. `strand` is the one the connection's
  /// tasks run on: the watchdog acts there (it moves there from where the role's bounds
  /// were armed). Call on that strand.
  void set_timeouts(const StreamTimeouts& timeouts, const asio::any_io_executor& strand);
  /// The bounds in force: the role's until set_timeouts replaces them.
  const StreamTimeouts& timeouts() const { return bounds_; }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) {
    if (dog_ || role_bounds_pending()) return timed_read_some(buffer);
    return t_->read_some(buffer);
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second = {}) {
    if (dog_ || role_bounds_pending()) return timed_write_all(first, second);
    return t_->write_all(first, second);
  }
  asio::awaitable<IoResult<void>> flush() { return t_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() { return t_->shutdown(); }
  void abort() noexcept {
    if (t_) t_->abort();
  }
  ByteTransport* transport() const { return t_.get(); }
  std::optional<DrainReading> drain() const { return t_ ? t_->drain() : std::nullopt; }

 private:
  asio::awaitable<IoResult<std::size_t>> timed_read_some(std::span<std::uint8_t> buffer);
  asio::awaitable<IoResult<void>> timed_write_all(std::span<const std::uint8_t> first,
                                                  std::span<const std::uint8_t> second);

  // The role's bounds, armed on the strand of the first operation: until then there is no
  // watchdog while there are bounds.
  bool role_bounds_pending() const {
    return !dog_ && t_ && (bounds_.read.count() > 0 || bounds_.write.count() > 0);
  }
  asio::awaitable<void> arm_role_bounds();

  std::unique_ptr<ByteTransport> t_;
  std::shared_ptr<StreamWatchdog> dog_;
  StreamTimeouts bounds_;
};

}  // namespace tavo::remote::net
