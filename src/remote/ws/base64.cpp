#include "remote/ws/base64.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "remote/net/text_util.hpp"
#include "remote/ws/cpu_features.hpp"

namespace tavo::remote::ws {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kSkip = -2;
constexpr std::int8_t kBad = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[c] = kSkip;
  return t;
}

constexpr auto kDecode = make_decode_table();

#if defined(__x86_64__)

// 24 bytes to 32 characters a step; answers how many input bytes it took (a multiple of 3).
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  // Each lane takes 12 bytes; each 3 bytes (a, b, c) are spread to the word [b, a, c, b].
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Per character class, what turns its 6-bit value into its letter: 0-25 'A', 26-51 'a',
  // 52-61 '0', 62 '+', 63 '/'.
  const __m256i shift = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    // The four 6-bit fields of each word moved into its four bytes.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(ac, bd);
    __m256i cls = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), v), _mm256_set1_epi8(13)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(shift, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}

__attribute__((target("avx2"))) __m256i in_range(__m256i c, char low, char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), c));
}

// 32 characters to 24 bytes a step, while every character is a data character of either
// alphabet; answers how many characters it took (a multiple of 32). Anything else (white
// space, padding, a bad byte) is left to the general loop.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* text, std::size_t n, std::uint8_t* out,
                                                        std::size_t room) {
  // Within each lane the 24-bit groups of its four words, high byte first, in 12 bytes.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n && room >= 24; i += 32, out += 24, room -= 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i upper = in_range(c, 'A', 'Z'), lower = in_range(c, 'a', 'z'), digit = in_range(c, '0', '9');
    const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i minus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('-'));
    const __m256i under = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('_'));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, plus)),
                                        _mm256_or_si256(slash, _mm256_or_si256(minus, under)));
    if (_mm256_movemask_epi8(any) != -1) break;
    __m256i add = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
    add = _mm256_or_si256(add, _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a')));
    add = _mm256_or_si256(add, _mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')));
    add = _mm256_or_si256(add, _mm256_and_si256(plus, _mm256_set1_epi8(62 - '+')));
    add = _mm256_or_si256(add, _mm256_and_si256(minus, _mm256_set1_epi8(62 - '-')));
    add = _mm256_or_si256(add, _mm256_and_si256(slash, _mm256_set1_epi8(63 - '/')));
    add = _mm256_or_si256(add, _mm256_and_si256(under, _mm256_set1_epi8(63 - '_')));
    const __m256i v = _mm256_add_epi8(c, add);
    // a*64+b in each 16 bits, then (a*64+b)*4096 + c*64+d in each 32.
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return i;
}
#endif

}  // namespace

// Two output characters for every 12 bits: two lookups per three input bytes.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Every character is written below: the text is not cleared first.
  const std::size_t n = base64_encoded_size(bytes.size());
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    base64_encode_to(bytes, p);
    return n;
  });
  return out;
}

void base64_encode_to(std::span<const std::uint8_t> bytes, char* p) {
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (bytes.size() >= 64 && have_avx2()) {
    i = encode_avx2(in, bytes.size(), p);
    p += i / 3 * 4;
  }
#endif
  for (; i + 3 <= bytes.size(); i += 3, p += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(p, kPairs[v >> 12].data(), 2);
    std::memcpy(p + 2, kPairs[v & 0xFFF].data(), 2);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    p[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(net::as_bytes_span(bytes));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  Base64Decoder decoder;
  return decoder.feed(text, out);
}

bool base64_decode_into(std::string_view text, ByteBuffer& out) {
  out.clear();
  Base64Decoder decoder;
  return decoder.feed(text, out);
}

bool Base64Decoder::feed(std::string_view text, std::vector<std::uint8_t>& out) { return feed_into(text, out); }

bool Base64Decoder::feed(std::string_view text, ByteBuffer& out) { return feed_into(text, out); }

template <class Bytes>
bool Base64Decoder::feed_into(std::string_view text, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 + 3);
  std::uint8_t* o = out.data() + start;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // The fast paths start only on a group boundary: nothing left over from the last piece.
  if (pending_ == 0) {
#if defined(__x86_64__)
    if (text.size() >= 64 && have_avx2()) {
      i = decode_avx2(t, text.size(), o, out.size() - start);
      o += i / 4 * 3;
    }
#endif
    // Whole groups of four data characters go at once; the first group holding anything
    // else (white space, padding, a bad character) hands over to the general loop.
    for (; i + 4 <= text.size(); i += 4, o += 3) {
      const std::int32_t a = kDecode[t[i]], b = kDecode[t[i + 1]], c = kDecode[t[i + 2]], d = kDecode[t[i + 3]];
      if ((a | b | c | d) < 0) break;
      const std::uint32_t v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
    }
  }
  for (; i < text.size(); ++i) {
    const std::int8_t v = kDecode[t[i]];
    if (v == kSkip) continue;
    if (v == kBad) return false;
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
    if (pending_ < 2) {
      pending_ += 6;
    } else {
      pending_ -= 2;
      *o++ = static_cast<std::uint8_t>(acc_ >> pending_);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

}  // namespace tavo::remote::ws
