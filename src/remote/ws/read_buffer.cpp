#include "remote/ws/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tavo::remote::ws {

void WsReadBuffer::consume(std::size_t n) {
  const std::size_t dropped = std::min(n, size());
  head_ += dropped;
  if (head_ != tail_) return;
  head_ = tail_ = 0;
  if (cap_ > kShrinkAbove && dropped <= kShrinkAbove) {
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kIdleCapacity);
    cap_ = kIdleCapacity;
  }
}

std::span<std::uint8_t> WsReadBuffer::prepare(std::size_t n) {
  if (cap_ - tail_ < n) {
    const std::size_t unread = size();
    // Moving the unread bytes costs no more than the bytes consumed before them.
    if (head_ > 0 && head_ >= unread && cap_ - unread >= n) {
      std::memmove(buf_.get(), buf_.get() + head_, unread);
      head_ = 0;
      tail_ = unread;
    } else {
      const std::size_t want = std::max({unread + n, cap_ * 2, std::size_t{4096}});
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(want);
      if (unread > 0) std::memcpy(grown.get(), buf_.get() + head_, unread);
      buf_ = std::move(grown);
      cap_ = want;
      head_ = 0;
      tail_ = unread;
    }
  }
  return {buf_.get() + tail_, cap_ - tail_};
}

void WsReadBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

}  // namespace tavo::remote::ws
