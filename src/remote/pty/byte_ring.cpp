#include "remote/pty/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace tavo::remote::pty {
namespace {

constexpr std::size_t kFirstAllocation = 16 * 1024;

}  // namespace

ByteRing::ByteRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void ByteRing::grow_for(std::size_t incoming) {
  const std::size_t want = std::min(capacity_, size_ + incoming);
  if (want <= buf_.size()) return;
  const std::size_t new_size =
      std::min(capacity_, std::max({want, buf_.size() * 2, kFirstAllocation}));
  // Before the first wrap the bytes sit at the front in order; keep them there.
  std::vector<std::uint8_t> grown(new_size);
  const std::size_t first = std::min(size_, buf_.size() - head_);
  if (size_ > 0) {
    std::memcpy(grown.data(), buf_.data() + head_, first);
    std::memcpy(grown.data() + first, buf_.data(), size_ - first);
  }
  buf_ = std::move(grown);
  head_ = 0;
}

void ByteRing::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;  // an empty ring has no storage to wrap around
  end_ += bytes.size();
  if (bytes.size() >= capacity_) {
    bytes = bytes.subspan(bytes.size() - capacity_);
    grow_for(capacity_);
    std::memcpy(buf_.data(), bytes.data(), capacity_);
    head_ = 0;
    size_ = capacity_;
    return;
  }
  grow_for(bytes.size());
  const std::size_t n = buf_.size();
  // Drop the oldest bytes that the new ones push out.
  const std::size_t overflow = size_ + bytes.size() > n ? size_ + bytes.size() - n : 0;
  head_ = (head_ + overflow) % n;
  size_ -= overflow;
  std::size_t tail = (head_ + size_) % n;
  const std::size_t first = std::min(bytes.size(), n - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

std::size_t ByteRing::copy_from(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!holds(offset) || out.empty()) return 0;
  const auto skip = static_cast<std::size_t>(offset - base_offset());
  const std::size_t count = std::min(out.size(), size_ - skip);
  if (count == 0) return 0;
  const std::size_t n = buf_.size();
  const std::size_t start = (head_ + skip) % n;
  const std::size_t first = std::min(count, n - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  std::memcpy(out.data() + first, buf_.data(), count - first);
  return count;
}

std::vector<std::uint8_t> ByteRing::tail_from(std::uint64_t offset) const {
  if (!holds(offset)) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(end_ - offset));
  copy_from(offset, out);
  return out;
}

}  // namespace tavo::remote::pty
