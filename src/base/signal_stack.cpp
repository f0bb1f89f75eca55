#include "base/signal_stack.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavo {
namespace {

struct AltStack {
  void* memory = nullptr;
  std::size_t size = 0;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(memory, size);
  }
};

thread_local AltStack t_alt_stack;

// Read by the fatal-signal handler: static TLS, so reading it there allocates nothing.
struct StackBounds {
  std::uintptr_t low = 0;    // the lowest usable address of the stack
  std::uintptr_t guard = 0;  // the size of the guard area below it
};
thread_local StackBounds t_stack_bounds __attribute__((tls_model("initial-exec")));

void note_stack_bounds() noexcept {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (::pthread_attr_getstack(&attr, &low, &size) == 0 &&
      ::pthread_attr_getguardsize(&attr, &guard) == 0) {
    // The main thread reports no guard; the kernel keeps a gap below its stack all the same.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    t_stack_bounds = {reinterpret_cast<std::uintptr_t>(low), std::max(guard, page)};
  }
  ::pthread_attr_destroy(&attr);
}

}  // namespace

bool in_stack_guard(const void* address) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const StackBounds& b = t_stack_bounds;
  return b.low != 0 && at < b.low && b.low - at <= b.guard;
}

void install_signal_stack_for_current_thread() noexcept {
  note_stack_bounds();
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t size = 64 * 1024 + static_cast<std::size_t>(SIGSTKSZ);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = memory;
  st.ss_size = size;
  if (::sigaltstack(&st, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  t_alt_stack.memory = memory;
  t_alt_stack.size = size;
}

}  // namespace tavo
