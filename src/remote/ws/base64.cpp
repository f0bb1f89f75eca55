#include "remote/ws/base64.hpp"

#include <array>
#include <cstring>

#include "remote/net/text_util.hpp"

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

}  // namespace

// Two output characters for every 12 bits: two lookups per three input bytes.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  base64_encode_to(bytes, out.data());
  return out;
}

void base64_encode_to(std::span<const std::uint8_t> bytes, char* p) {
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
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
  out.resize(text.size() / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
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
  std::uint32_t acc = 0;
  unsigned pending = 0;
  for (; i < text.size(); ++i) {
    const std::int8_t v = kDecode[t[i]];
    if (v == kSkip) continue;
    if (v == kBad) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (pending < 2) {
      pending += 6;
    } else {
      pending -= 2;
      *o++ = static_cast<std::uint8_t>(acc >> pending);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

}  // namespace tavo::remote::ws
