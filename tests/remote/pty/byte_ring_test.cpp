// The output ring against a plain model: the last `capacity` bytes of everything appended.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "remote/pty/byte_ring.hpp"

namespace tavo::remote::pty {
namespace {

std::span<const std::uint8_t> ring_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(ByteRing, HoldsTheNewestBytesAtTheirAbsoluteOffsets) {
  // Sizes around the capacity, the first allocation and its doublings, including appends
  // longer than the whole ring.
  for (const std::size_t capacity : {1u, 7u, 1000u, 40000u}) {
    SCOPED_TRACE(capacity);
    ByteRing ring(capacity);
    std::string all;
    std::mt19937 rng(static_cast<unsigned>(capacity));
    for (int step = 0; step < 300; ++step) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, capacity * 2 + 3)(rng);
      std::string chunk(n, '\0');
      for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
      ring.append(ring_bytes(chunk));
      all += chunk;
      const std::size_t held = std::min(all.size(), capacity);
      ASSERT_EQ(ring.end_offset(), all.size());
      ASSERT_EQ(ring.base_offset(), all.size() - held);
      ASSERT_EQ(ring.size(), held);
      // Every read position, or a sample of them on large rings.
      const std::size_t stride = held > 64 ? held / 17 + 1 : 1;
      for (std::size_t from = ring.base_offset(); from <= all.size(); from += stride) {
        ASSERT_EQ(text_of(ring.tail_from(from)), all.substr(from)) << "from " << from;
      }
      std::vector<std::uint8_t> part(5);
      const std::size_t got = ring.copy_from(ring.base_offset(), part);
      ASSERT_EQ(got, std::min<std::size_t>(5, held));
      ASSERT_EQ(std::string(part.begin(), part.begin() + static_cast<long>(got)),
                all.substr(ring.base_offset(), got));
    }
  }
}

TEST(ByteRing, RefusesOffsetsItDoesNotHold) {
  ByteRing ring(4);
  ring.append({});  // nothing into nothing
  EXPECT_EQ(ring.end_offset(), 0u);
  EXPECT_TRUE(ring.tail_from(0).empty());
  ring.append(ring_bytes("abcdef"));  // holds "cdef" at 2..6
  EXPECT_FALSE(ring.holds(1));
  EXPECT_TRUE(ring.holds(2));
  EXPECT_TRUE(ring.holds(6));
  EXPECT_FALSE(ring.holds(7));
  EXPECT_TRUE(ring.tail_from(1).empty());
  EXPECT_TRUE(ring.tail_from(6).empty());
  EXPECT_TRUE(ring.tail_from(7).empty());
  std::vector<std::uint8_t> out(4);
  EXPECT_EQ(ring.copy_from(7, out), 0u);
  EXPECT_EQ(text_of(ring.tail_from(4)), "ef");
}

}  // namespace
}  // namespace tavo::remote::pty
