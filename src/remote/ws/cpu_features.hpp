#pragma once
// What the processor offers the vector paths of the frame and text codecs.

namespace tavo::remote::ws {

#if defined(__x86_64__)
/// Whether this processor runs AVX2 (asked once per program).
inline bool have_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace tavo::remote::ws
