#include "remote/ws/accept_key.hpp"

#include <bit>
#include <cstring>

#include "base/crypto.hpp"
#include "remote/ws/base64.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "proto/wire/be.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::ws {
namespace {

namespace be = proto::wire::be;

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

void sha1_block(std::array<std::uint32_t, 5>& h, const std::uint8_t* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = be::u32(p + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) {
  std::array<std::uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::size_t i = 0;
  for (; i + 64 <= data.size(); i += 64) sha1_block(h, data.data() + i);
  // The tail, the 0x80 marker and the bit length fill one or two last blocks.
  std::uint8_t tail[128] = {};
  const std::size_t rest = data.size() - i;
  if (rest > 0) std::memcpy(tail, data.data() + i, rest);
  tail[rest] = 0x80;
  const std::size_t blocks = rest + 9 <= 64 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  be::put64(tail + blocks * 64 - 8, bits);
  for (std::size_t b = 0; b < blocks; ++b) sha1_block(h, tail + 64 * b);
  std::array<std::uint8_t, 20> out{};
  for (int j = 0; j < 5; ++j) be::put32(&out[4 * j], h[j]);
  return out;
}

std::string compute_ws_accept_key(std::string_view client_key) {
  std::string text(trim_white_space(client_key));
  text += kWsGuid;
  return base64_encode(sha1(net::as_bytes_span(text)));
}

std::string generate_ws_client_key() { return base64_encode(random_uuid_v4()); }

}  // namespace tavo::remote::ws
