#pragma once
// The byte stream under every WebSocket: plain TCP, TLS over TCP, the reliable stream over
// UDP, or a wrapper that counts a relay session's bytes. The upgrade code, the frame codec
// and the sessions above see this one type.
//
// Concurrency: a stream belongs to one connection and is used from that connection's
// strand only. One read and one write may be outstanding at the same time (a reader task
// and a writer task of the connection); two reads, or two writes, may not.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
};

class WsStream {
 public:
  WsStream() = default;
  explicit WsStream(std::unique_ptr<ByteTransport> transport) : t_(std::move(transport)) {}
  WsStream(WsStream&&) noexcept = default;
  WsStream& operator=(WsStream&&) noexcept = default;

  /// Wraps `inner` so that every byte read and written is added to `meter`; the meter's
  /// active_streams count is raised now and lowered when the wrapper is dropped.
  static WsStream metered(WsStream inner, std::shared_ptr<RelayByteMeter> meter);

  explicit operator bool() const { return t_ != nullptr; }
  WsStreamKind kind() const { return t_->kind(); }
  asio::any_io_executor executor() const { return t_->executor(); }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) {
    return t_->read_some(buffer);
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second = {}) {
    return t_->write_all(first, second);
  }
  asio::awaitable<IoResult<void>> flush() { return t_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() { return t_->shutdown(); }
  void abort() noexcept {
    if (t_) t_->abort();
  }
  ByteTransport* transport() const { return t_.get(); }

 private:
  std::unique_ptr<ByteTransport> t_;
};

}  // namespace tavo::remote::net
