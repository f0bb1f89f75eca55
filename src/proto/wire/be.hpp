#pragma once
// Big-endian (network order) loads and stores for the standard protocols we speak beside
// our own (DNS, STUN, NAT-PMP and PCP, WebSocket frames, PNG). Callers check lengths first.

#include <cstdint>
#include <type_traits>

namespace tavo::proto::wire::be {

template <class T>
inline T load(const std::uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) v = static_cast<T>(static_cast<T>(v << 8) | p[i]);
  return v;
}

template <class T>
inline void store(std::uint8_t* p, T v) {
  static_assert(std::is_unsigned_v<T>);
  for (unsigned i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

inline std::uint16_t u16(const std::uint8_t* p) { return load<std::uint16_t>(p); }
inline std::uint32_t u32(const std::uint8_t* p) { return load<std::uint32_t>(p); }
inline std::uint64_t u64(const std::uint8_t* p) { return load<std::uint64_t>(p); }

inline void put16(std::uint8_t* p, std::uint16_t v) { store(p, v); }
inline void put32(std::uint8_t* p, std::uint32_t v) { store(p, v); }
inline void put64(std::uint8_t* p, std::uint64_t v) { store(p, v); }

}  // namespace tavo::proto::wire::be
