#include "remote/ws/frame.hpp"

#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "proto/wire/be.hpp"
#include "remote/ws/cpu_features.hpp"

namespace tavo::remote::ws {

namespace be = proto::wire::be;
namespace {

struct FrameHead {
  bool fin = false;
  std::uint8_t op = 0;
  bool masked = false;
  std::size_t header_len = 0;  // without the masking key
  std::size_t payload_len = 0;
  std::size_t total = 0;  // header, key and payload
};

std::unexpected<net::IoError> invalid(std::string message) {
  return net::io_fail(net::IoErrorKind::invalid_data, std::move(message));
}

std::unexpected<net::IoError> unsupported_opcode(std::uint8_t op) {
  return invalid(fmt::format("unsupported WebSocket opcode 0x{:x}", op));
}

/// The head of the frame at the front of `d` once its header is there (the payload may not
/// be yet), nothing when the header is not whole, or an error about the header itself.
net::IoResult<std::optional<FrameHead>> read_header(std::span<const std::uint8_t> d, const WsLimits& limits) {
  if (d.size() < 2) return std::nullopt;
  FrameHead h;
  h.fin = (d[0] & 0x80) != 0;
  h.op = d[0] & 0x0F;
  h.masked = (d[1] & 0x80) != 0;
  const std::uint8_t len7 = d[1] & 0x7F;
  if ((d[0] & 0x70) != 0) return invalid("WebSocket non-zero RSV bits without negotiated extension");
  if (limits.masked_only && !h.masked) return invalid(std::string(kUnmaskedFrame));
  if ((h.op & 0x08) != 0 && (!h.fin || len7 >= 126)) {
    return invalid("invalid fragmented or oversized WebSocket control frame");
  }
  std::uint64_t len = len7;
  h.header_len = 2;
  if (len7 == 126) {
    if (d.size() < 4) return std::nullopt;
    len = be::u16(&d[2]);
    h.header_len = 4;
  } else if (len7 == 127) {
    if (d.size() < 10) return std::nullopt;
    len = be::u64(&d[2]);
    h.header_len = 10;
  }
  if (len > limits.max_frame) return invalid("WebSocket frame too large");
  h.payload_len = static_cast<std::size_t>(len);
  h.total = h.header_len + (h.masked ? 4 : 0) + h.payload_len;
  return h;
}

/// The frame at the front of `d`: its head, nothing when more bytes are needed, or an
/// error about the header itself.
net::IoResult<std::optional<FrameHead>> read_head(std::span<const std::uint8_t> d, const WsLimits& limits) {
  auto h = read_header(d, limits);
  if (h && *h && d.size() < (*h)->total) return std::nullopt;
  return h;
}

/// Appends the (unmasked) payload of the frame at the front of `d` to `out`.
void append_payload(std::string& out, std::span<const std::uint8_t> d, const FrameHead& h) {
  const std::size_t old = out.size();
  const std::uint8_t* src = d.data() + h.header_len + (h.masked ? 4 : 0);
  std::array<std::uint8_t, 4> key{};
  if (h.masked) std::memcpy(key.data(), d.data() + h.header_len, 4);
  // The lambda answers the exact size: libstdc++ 12 may pass a larger `n` when growing.
  out.resize_and_overwrite(old + h.payload_len, [&](char* p, std::size_t) {
    auto* dst = reinterpret_cast<std::uint8_t*>(p) + old;
    if (h.masked) {
      ws_mask_copy(dst, src, h.payload_len, key);
    } else if (h.payload_len > 0) {
      std::memcpy(dst, src, h.payload_len);
    }
    return old + h.payload_len;
  });
}

using Step = WsPop;

Step parse_front(std::span<const std::uint8_t> d, WsFragmentState& state, const WsLimits& limits) {
  std::size_t off = 0;
  for (;;) {
    const auto rest = d.subspan(off);
    auto head = read_head(rest, limits);
    if (!head) return {std::unexpected(std::move(head.error())), off};
    if (!*head) return {std::nullopt, off};
    const FrameHead& h = **head;
    off += h.total;
    switch (h.op) {
      case opcode::close:
        return {WsFrame{WsFrameKind::close, {}}, off};
      case opcode::ping:
      case opcode::pong: {
        WsFrame f{h.op == opcode::ping ? WsFrameKind::ping : WsFrameKind::pong, {}};
        append_payload(f.payload, rest, h);
        return {std::move(f), off};
      }
      case opcode::text:
      case opcode::binary: {
        if (h.fin && h.op == opcode::binary) {
          WsFrame f{WsFrameKind::binary, {}};
          if (h.payload_len < kWsSpareMin) {
            std::string().swap(state.spare);  // the run of large frames is over: its storage goes
          } else if (state.spare.capacity() >= h.payload_len) {
            f.payload = std::exchange(state.spare, std::string());
            f.payload.clear();
          }
          append_payload(f.payload, rest, h);
          return {std::move(f), off};
        }
        if (h.fin) {
          std::string payload;
          append_payload(payload, rest, h);
          auto frame = decode_completed_data_frame(h.op, std::move(payload));
          if (!frame) return {std::unexpected(std::move(frame.error())), off};
          return {std::move(*frame), off};
        }
        if (state.pending) return {invalid("interleaved non-control fragmented frame"), off};
        if (h.payload_len > limits.max_message) {
          return {invalid("fragmented WebSocket frame too large"), off};
        }
        state.opcode = h.op;
        state.pending.emplace();
        append_payload(*state.pending, rest, h);
        continue;
      }
      case opcode::continuation: {
        if (!state.pending) {
          return {invalid("unexpected continuation frame without initial fragment"), off};
        }
        if (state.pending->size() + h.payload_len > limits.max_message) {
          state.pending.reset();
          return {invalid("fragmented WebSocket frame too large"), off};
        }
        append_payload(*state.pending, rest, h);
        if (!h.fin) continue;
        std::string message = std::move(*state.pending);
        state.pending.reset();
        auto frame = decode_completed_data_frame(state.opcode, std::move(message));
        if (!frame) return {std::unexpected(std::move(frame.error())), off};
        return {std::move(*frame), off};
      }
      default:
        return {unsupported_opcode(h.op), off};
    }
  }
}

}  // namespace

WsPop pop_ws_frame_from(std::span<const std::uint8_t> bytes, WsFragmentState& state,
                        const WsLimits& limits) {
  return parse_front(bytes, state, limits);
}

std::optional<std::size_t> ws_frame_span_at_front(std::span<const std::uint8_t> bytes, const WsLimits& limits) {
  auto head = read_header(bytes, limits);
  if (!head || !*head) return std::nullopt;
  return (*head)->total;
}

std::optional<WsBinaryAt> find_whole_binary_frame(std::span<const std::uint8_t> bytes, const WsFragmentState& state,
                                                  const WsLimits& limits) {
  if (state.pending) return std::nullopt;
  auto head = read_head(bytes, limits);
  if (!head || !*head) return std::nullopt;
  const FrameHead& h = **head;
  if (!h.fin || h.op != opcode::binary) return std::nullopt;
  WsBinaryAt at{h.header_len + (h.masked ? 4 : 0), h.payload_len, h.total, std::nullopt};
  if (h.masked) {
    std::array<std::uint8_t, 4> key{};
    std::memcpy(key.data(), bytes.data() + h.header_len, 4);
    at.mask_key = key;
  }
  return at;
}

net::IoResult<WsFrame> decode_completed_data_frame(std::uint8_t op, std::string payload) {
  if (op == opcode::text) {
    if (!is_valid_utf8(payload)) return invalid("invalid UTF-8 in WebSocket text frame");
    return WsFrame{WsFrameKind::text, std::move(payload)};
  }
  if (op == opcode::binary) return WsFrame{WsFrameKind::binary, std::move(payload)};
  return unsupported_opcode(op);
}

WsParse try_pop_ws_frame_stateful(WsReadBuffer& buffer, WsFragmentState& state,
                                  const WsLimits& limits) {
  Step step = parse_front(buffer.data(), state, limits);
  buffer.consume(step.consumed);
  return std::move(step.parse);
}

WsParse try_pop_ws_frame(WsReadBuffer& buffer, const WsLimits& limits) {
  WsFragmentState state;
  Step step = parse_front(buffer.data(), state, limits);
  // Without a state to keep them in, fragments stay in the buffer until the whole
  // message has arrived.
  if (step.parse && !*step.parse) return std::move(step.parse);
  buffer.consume(step.consumed);
  return std::move(step.parse);
}

std::size_t encode_ws_frame_header(std::uint8_t op, std::uint64_t payload_len,
                                   const std::optional<std::array<std::uint8_t, 4>>& mask_key,
                                   std::span<std::uint8_t, kMaxWsHeader> out) {
  out[0] = static_cast<std::uint8_t>(0x80 | (op & 0x0F));
  const std::uint8_t m = mask_key ? 0x80 : 0;
  std::size_t n = 2;
  if (payload_len <= 125) {
    out[1] = static_cast<std::uint8_t>(m | payload_len);
  } else if (payload_len <= 0xFFFF) {
    out[1] = static_cast<std::uint8_t>(m | 126);
    be::put16(&out[2], static_cast<std::uint16_t>(payload_len));
    n = 4;
  } else {
    out[1] = static_cast<std::uint8_t>(m | 127);
    be::put64(&out[2], payload_len);
    n = 10;
  }
  if (mask_key) {
    std::memcpy(out.data() + n, mask_key->data(), 4);
    n += 4;
  }
  return n;
}

std::string encode_ws_frame(std::uint8_t op, std::span<const std::uint8_t> payload,
                            const std::optional<std::array<std::uint8_t, 4>>& mask_key) {
  std::string out;
  encode_ws_frame_into(out, op, payload, mask_key);
  return out;
}

void encode_ws_frame_into(std::string& out, std::uint8_t op, std::span<const std::uint8_t> payload,
                          const std::optional<std::array<std::uint8_t, 4>>& mask_key) {
  std::array<std::uint8_t, kMaxWsHeader> head{};
  const std::size_t hn = encode_ws_frame_header(op, payload.size(), mask_key, head);
  // The lambda answers the exact size: libstdc++ 12 may pass a larger `n` when growing.
  out.resize_and_overwrite(hn + payload.size(), [&](char* p, std::size_t) {
    auto* dst = reinterpret_cast<std::uint8_t*>(p);
    std::memcpy(dst, head.data(), hn);
    if (mask_key) {
      ws_mask_copy(dst + hn, payload.data(), payload.size(), *mask_key);
    } else if (!payload.empty()) {
      std::memcpy(dst + hn, payload.data(), payload.size());
    }
    return hn + payload.size();
  });
}

void append_ws_frame(std::vector<std::uint8_t>& out, std::uint8_t op, std::span<const std::uint8_t> payload,
                     const std::optional<std::array<std::uint8_t, 4>>& mask_key) {
  std::array<std::uint8_t, kMaxWsHeader> head{};
  const std::size_t hn = encode_ws_frame_header(op, payload.size(), mask_key, head);
  const std::size_t at = out.size();
  out.resize(at + hn + payload.size());
  std::memcpy(out.data() + at, head.data(), hn);
  if (mask_key) {
    ws_mask_copy(out.data() + at + hn, payload.data(), payload.size(), *mask_key);
  } else if (!payload.empty()) {
    std::memcpy(out.data() + at + hn, payload.data(), payload.size());
  }
}

std::span<std::uint8_t> WsFrameBatch::add_frame(std::uint8_t opcode, std::size_t payload_len,
                                                const std::optional<std::array<std::uint8_t, 4>>& mask_key) {
  std::array<std::uint8_t, kMaxWsHeader> head{};
  const std::size_t hn = encode_ws_frame_header(opcode, payload_len, mask_key, head);
  const std::size_t at = used_;
  used_ += hn + payload_len;
  if (storage_.size() < used_) storage_.resize(std::bit_ceil(used_));
  std::memcpy(storage_.data() + at, head.data(), hn);
  return std::span(storage_).subspan(at + hn, payload_len);
}

void WsFrameBatch::add_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                             const std::optional<std::array<std::uint8_t, 4>>& mask_key) {
  const auto room = add_frame(opcode, payload.size(), mask_key);
  if (mask_key) {
    ws_mask_copy(room.data(), payload.data(), payload.size(), *mask_key);
  } else if (!payload.empty()) {
    std::memcpy(room.data(), payload.data(), payload.size());
  }
}

void WsFrameBatch::clear(std::size_t keep) {
  used_ = 0;
  if (storage_.size() > keep) ByteBuffer().swap(storage_);
}

namespace {

#if defined(__x86_64__)
// The payload is unmasked a vector at a time: 32 bytes with AVX2 where the processor has
// it, else 16 with SSE2 (every x86-64 has that). Both answer how many bytes they did (a
// multiple of 4, so the key's phase is unchanged after them).
__attribute__((target("avx2"))) std::size_t mask_avx2(std::uint8_t* dst, const std::uint8_t* src,
                                                      std::size_t n, std::uint32_t k32) {
  const __m256i k = _mm256_set1_epi32(static_cast<int>(k32));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(b, k));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, k));
  }
  return i;
}

std::size_t mask_sse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t k32) {
  const __m128i k = _mm_set1_epi32(static_cast<int>(k32));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(b, k));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, k));
  }
  return i;
}

#endif

}  // namespace

void ws_mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                  std::array<std::uint8_t, 4> key, std::size_t phase) {
  std::uint8_t k[8];
  for (std::size_t i = 0; i < 8; ++i) k[i] = key[(i + phase) & 3];
  std::uint32_t k32;
  std::memcpy(&k32, k, 4);
  std::size_t i = 0;
#if defined(__x86_64__)
  // Short payloads (most control and chat frames) are done faster by the word loop.
  if (n >= 128) i = have_avx2() ? mask_avx2(dst, src, n, k32) : mask_sse2(dst, src, n, k32);
#endif
  const std::uint64_t k64 = (std::uint64_t{k32} << 32) | k32;  // key bytes repeat every 4
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ k[i & 7];
}

}  // namespace tavo::remote::ws
