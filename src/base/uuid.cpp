/*
 * Fills 16 bytes from the random source or a fallback, stamps the version and variant bits over
 * either, and renders them as hex.
 */
#include "base/uuid.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace tavo {

UuidBytes random_uuid_v4() {
  UuidBytes b{};
  if (!random_bytes(b)) {
    static std::atomic<std::uint64_t> counter{0};
    // Shift binds tighter than xor: the process id fills the upper half, the count the lower.
    const std::uint64_t n = counter.fetch_add(1) ^ static_cast<std::uint64_t>(::getpid()) << 32;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(b.data(), &n, sizeof n);
    std::memcpy(b.data() + 8, &now, sizeof now);
  }
  // Keeps the low nibble: 0xff becomes 0x4f.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

std::string uuid_simple(const UuidBytes& uuid) { return hex_encode(uuid); }

std::string uuid_hyphenated(const UuidBytes& uuid) {
  const std::string hex = hex_encode(uuid);
  std::string out;
  out.reserve(36);
  // Cuts 32 digits 8-4-4-4-12; four hyphens make 36.
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

}  // namespace tavo
