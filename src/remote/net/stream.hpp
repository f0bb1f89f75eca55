#pragma once
// The byte stream under every WebSocket: plain TCP, TLS over TCP, the reliable stream over
// UDP, or a wrapper that counts a relay session's bytes. The upgrade code, the frame codec
// and the sessions above see this one type.
//
// Concurrency: a stream belongs to one connection and is used from that connection's
// strand only. One read and one write may be outstanding at the same time (a reader task
// and a writer task of the connection); two reads, or two writes, may not.
//
// Time-outs are a property of the stream (set_timeouts), so no caller can forget to bound
// a wait: one watchdog per stream, no timer armed per operation.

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

class StreamWatchdog;

class WsStream {
 public:
  WsStream() = default;
  explicit WsStream(std::unique_ptr<ByteTransport> transport) : t_(std::move(transport)) {}
  WsStream(WsStream&& other) noexcept = default;
  WsStream& operator=(WsStream&& other) noexcept;
  ~WsStream();

  /// Wraps `inner` so that every byte read and written is added to `meter`; the meter's
  /// active_streams count is raised now and lowered when the wrapper is dropped.
  static WsStream metered(WsStream inner, std::shared_ptr<RelayByteMeter> meter);

  explicit operator bool() const { return t_ != nullptr; }
  WsStreamKind kind() const { return t_->kind(); }
  asio::any_io_executor executor() const { return t_->executor(); }

  /// Bounds every later read and write of the stream (zero: no bound; a new call replaces
  /// the bounds, and an operation under way keeps the start it had). An operation that
  /// overruns its bound (a write: goes that long without progress, see StreamTimeouts)
  /// ends the connection at once (abort) and returns "read timed out" or "write timed out"
  /// (timed_out), as does every operation after it. `strand` is the one the connection's
  /// tasks run on: the watchdog acts there. Call on that strand.
  void set_timeouts(const StreamTimeouts& timeouts, const asio::any_io_executor& strand);

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) {
    if (dog_) return timed_read_some(buffer);
    return t_->read_some(buffer);
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second = {}) {
    if (dog_) return timed_write_all(first, second);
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

  std::unique_ptr<ByteTransport> t_;
  std::shared_ptr<StreamWatchdog> dog_;
};

}  // namespace tavo::remote::net
