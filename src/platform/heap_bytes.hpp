#pragma once
// Buffers the device bridge hands out: C heap blocks (malloc) that the receiver releases
// with free.

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tavo::platform {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<std::uint8_t[], FreeDeleter>;

/// A new block of `n` bytes (at least one byte is asked for); null when memory is short.
inline HeapBytes heap_alloc(std::size_t n) {
  return HeapBytes(static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n)));
}

}  // namespace tavo::platform
