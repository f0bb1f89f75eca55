/*
 * Finds where a long plain run ends, using the widest compares the CPU offers. The entry point
 * picks a 64-byte or a narrower loop, and each loop leaves its remainder to the next narrower one,
 * down to single bytes, so every path gives the same offset. Offsets count from the start of the
 * text, not from `from`.
 */
#include "json/string_scan.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavo::json {
namespace {

std::size_t scan_plain_portable(std::string_view text, std::size_t from) {
  const char* p = text.data() + from;
  const char* end = text.data() + text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  // Loads only while 16 whole bytes remain, so no read passes the end of the view.
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "v <= 0x1F" as max(v, 0x1F) == 0x1F.
    __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctrl);
    int mask = _mm_movemask_epi8(hit);
    // The lowest set bit is the earliest stop: mask 0b101000 gives p's offset plus 3.
    if (mask != 0) return static_cast<std::size_t>(p - text.data()) + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < end) {
    // Unsigned, since a UTF-8 byte such as 0xC3 is negative as a signed char and would pass for a
    // control byte.
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return static_cast<std::size_t>(p - text.data());
}

#if defined(__x86_64__)
// Bit k set where byte k of the 32 at `at` ends a plain run.
__attribute__((target("avx2"))) inline std::uint32_t stops_avx2(const char* at) {
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_max_epu8(v, below_space), below_space);
  const __m256i hit = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))), ctrl);
  // Unsigned before widening: a hit in byte 31 makes the int negative, and sign extension would
  // set the upper 32 bits of the caller's mask.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}

// The same 64 bytes a step, for long strings (file chunks in base64) on CPUs with AVX2.
__attribute__((target("avx2"))) std::size_t scan_plain_avx2(std::string_view text, std::size_t from) {
  const char* p = text.data() + from;
  const char* end = text.data() + text.size();
  while (end - p >= 64) {
    const std::uint64_t mask = stops_avx2(p) | (std::uint64_t{stops_avx2(p + 32)} << 32);
    if (mask != 0) return static_cast<std::size_t>(p - text.data()) + static_cast<std::size_t>(__builtin_ctzll(mask));
    p += 64;
  }
  return scan_plain_portable(text, static_cast<std::size_t>(p - text.data()));
}
#endif

}  // namespace

std::size_t detail::scan_plain_far(std::string_view text, std::size_t from) {
#if defined(__x86_64__)
  // Tested once; the AVX2 code may run only behind this check, as other CPUs fault on its
  // instructions.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && text.size() - from >= 128) return scan_plain_avx2(text, from);
#endif
  return scan_plain_portable(text, from);
}

}  // namespace tavo::json
