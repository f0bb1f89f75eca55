#pragma once
// The bytes this process's allocator has handed out and not taken back: live heap, not
// counting what a sanitizer holds in quarantine or the allocator keeps cached.

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVO_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef TAVO_TEST_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace tavo::test {

inline std::size_t live_heap_bytes() {
#ifdef TAVO_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace tavo::test
