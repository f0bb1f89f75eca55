#pragma once
// The receive buffer of one WebSocket reader: bytes from the transport are appended at the
// end, the frame parser consumes whole frames from the front. Consuming is O(1) (a read
// offset moves); unread bytes are moved to the front only when room is needed and at most
// as many bytes are moved as were consumed since, so a stream of frames costs time linear
// in its bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tavo::remote::ws {

class WsReadBuffer {
 public:
  /// An idle buffer larger than this is given back down to kIdleCapacity.
  static constexpr std::size_t kShrinkAbove = 262'144;
  static constexpr std::size_t kIdleCapacity = 65'536;

  WsReadBuffer() = default;
  WsReadBuffer(WsReadBuffer&&) noexcept = default;
  WsReadBuffer& operator=(WsReadBuffer&&) noexcept = default;

  /// The unread bytes.
  std::span<const std::uint8_t> data() const { return {buf_.get() + head_, tail_ - head_}; }
  std::span<std::uint8_t> mutable_data() { return {buf_.get() + head_, tail_ - head_}; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  std::size_t capacity() const { return cap_; }

  /// Drops the first `n` unread bytes (n <= size()). When that leaves the buffer empty and
  /// it holds more than kShrinkAbove bytes of storage, the storage shrinks to kIdleCapacity,
  /// unless the bytes dropped were more than kShrinkAbove themselves: a large frame is
  /// usually one of a run (a file transfer), and the next one reuses the storage instead of
  /// faulting in fresh pages. The first smaller frame that empties it gives it back.
  void consume(std::size_t n);

  /// Writable room for at least `n` more bytes at the end; fill it, then commit().
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) { tail_ += n; }

  /// Appends a copy of `bytes`.
  void append(std::span<const std::uint8_t> bytes);

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace tavo::remote::ws
