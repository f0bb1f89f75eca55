#pragma once
// The most recent output of a terminal, addressed by absolute byte offsets: offset 0 is the
// first byte the terminal ever produced. Holds at most `capacity` bytes; older ones fall
// out and the base offset moves past them. Memory grows with use up to the capacity.
// Not thread-safe: the session lock guards it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavo::remote::pty {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity);

  /// Appends `bytes` (only the last `capacity` of them when longer), dropping the oldest.
  void append(std::span<const std::uint8_t> bytes);

  /// Offset of the oldest byte held.
  std::uint64_t base_offset() const { return end_ - size_; }
  /// Offset one past the newest byte: every byte ever appended.
  std::uint64_t end_offset() const { return end_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  /// Whether `offset` lies in base_offset()..=end_offset().
  bool holds(std::uint64_t offset) const { return offset >= base_offset() && offset <= end_; }

  /// Copies bytes from `offset` on into `out`, as many as fit and are held; returns the
  /// count (0 when `offset` is not held or is the end).
  std::size_t copy_from(std::uint64_t offset, std::span<std::uint8_t> out) const;
  /// The bytes from `offset` to the end; empty when `offset` is not held.
  std::vector<std::uint8_t> tail_from(std::uint64_t offset) const;

 private:
  void grow_for(std::size_t incoming);

  std::vector<std::uint8_t> buf_;  // circular once it reached the capacity
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest byte in buf_
  std::size_t size_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace tavo::remote::pty
