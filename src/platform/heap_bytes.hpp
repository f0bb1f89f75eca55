#pragma once
// Buffers the device bridge hands out: C heap blocks (malloc) that the receiver releases
// with free, and the caller's own buffers it writes pictures into.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace tavo::platform {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<std::uint8_t[], FreeDeleter>;

/// A new block of `n` bytes (at least one byte is asked for); null when memory is short.
inline HeapBytes heap_alloc(std::size_t n) {
  return HeapBytes(static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n)));
}

/// `bytes` resized to `n` (its storage kept when large enough); false, with `bytes` as it
/// was, when memory is short.
inline bool resize_bytes(std::vector<std::uint8_t>& bytes, std::size_t n) noexcept {
  try {
    bytes.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace tavo::platform
