#pragma once
// Single words of the shared ring, read and written atomically in place (the file is
// shared with another process, so no lock can guard it). Little-endian hosts only.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tavo::platform::ring {

static_assert(std::endian::native == std::endian::little, "the ring's words are little-endian");

template <class T>
inline T* word_ptr(std::uint8_t* base, std::size_t off) {
  return reinterpret_cast<T*>(base + off);
}
inline std::uint32_t load_acquire(std::uint8_t* b, std::size_t off) {
  return __atomic_load_n(word_ptr<std::uint32_t>(b, off), __ATOMIC_ACQUIRE);
}
inline std::uint32_t load_relaxed(std::uint8_t* b, std::size_t off) {
  return __atomic_load_n(word_ptr<std::uint32_t>(b, off), __ATOMIC_RELAXED);
}
inline std::uint64_t load_acquire64(std::uint8_t* b, std::size_t off) {
  return __atomic_load_n(word_ptr<std::uint64_t>(b, off), __ATOMIC_ACQUIRE);
}
inline void store_release(std::uint8_t* b, std::size_t off, std::uint32_t v) {
  __atomic_store_n(word_ptr<std::uint32_t>(b, off), v, __ATOMIC_RELEASE);
}
inline void store_relaxed(std::uint8_t* b, std::size_t off, std::uint32_t v) {
  __atomic_store_n(word_ptr<std::uint32_t>(b, off), v, __ATOMIC_RELAXED);
}
inline void store_release64(std::uint8_t* b, std::size_t off, std::uint64_t v) {
  __atomic_store_n(word_ptr<std::uint64_t>(b, off), v, __ATOMIC_RELEASE);
}
inline std::uint32_t fetch_add(std::uint8_t* b, std::size_t off, std::uint32_t v) {
  return __atomic_fetch_add(word_ptr<std::uint32_t>(b, off), v, __ATOMIC_ACQ_REL);
}
/// Replaces `expected` by `desired`; false (nothing written) when the word held another value.
inline bool compare_exchange(std::uint8_t* b, std::size_t off, std::uint32_t expected, std::uint32_t desired) {
  return __atomic_compare_exchange_n(word_ptr<std::uint32_t>(b, off), &expected, desired, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace tavo::platform::ring
