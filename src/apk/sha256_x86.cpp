// SHA-256 compression on the x86 SHA extensions. The state is kept in the two register
// layouts the instructions want (ABEF and CDGH); each group of four rounds takes four
// message words, the schedule is extended four words at a time with msg1/msg2.
#include "apk/sha256.hpp"

#include "apk/sha256_rounds.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace tavo::apk::sha256_detail {

__attribute__((target("sha,sse4.1,ssse3"))) void compress_x86_sha(std::uint32_t state[8],
                                                                  const std::uint8_t* data,
                                                                  std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // state[0..3] = a b c d, state[4..7] = e f g h -> ABEF and CDGH.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& cur = w[g & 3];
      if (g < 4) {
        cur = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
      } else {
        // W[t] = W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]), four words at a time.
        const __m128i prev = w[(g + 3) & 3];
        const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(cur, w[(g + 1) & 3]),
                                        _mm_alignr_epi8(prev, w[(g + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(t, prev);
      }
      __m128i k = _mm_add_epi32(
          cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Rounds + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

bool x86_sha_available() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

}  // namespace tavo::apk::sha256_detail

#else

namespace tavo::apk::sha256_detail {
void compress_x86_sha(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  compress_portable(state, data, blocks);
}
bool x86_sha_available() { return false; }
}  // namespace tavo::apk::sha256_detail

#endif
