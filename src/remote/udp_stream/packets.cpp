/*
 * Turns the stream's packets into bytes and back, and computes the cookie of the SYN challenge.
 * Each encoder fills a zeroed buffer, starting with the common 12-byte header, so fields it does
 * not write go out as zero. The parser handles only what an open stream exchanges, DATA, ACK and
 * FIN; SYN-ACKs are read by the handshake code. Nothing here keeps state, so the caller supplies
 * the sequence numbers, the direction and the secret on every call.
 */
#include "remote/udp_stream/packets.hpp"

#include <algorithm>
#include <cstring>

#include "base/crypto.hpp"
#include "proto/wire/le.hpp"

namespace tavo::remote::udp_stream {
namespace le = proto::wire::le;

namespace {
// Writes bytes 0 to 11 without a length check, so p must have room for 12.
void put_header(std::uint8_t* p, std::uint8_t type, std::uint8_t direction, std::uint64_t id) {
  p[0] = 'T';
  p[1] = 'V';
  p[2] = type;
  p[3] = direction;
  le::put64(p + 4, id);
}
}  // namespace

std::array<std::uint8_t, kSynSize> encode_syn_packet(std::uint64_t connection_id,
                                                     const std::optional<SynCookie>& cookie) {
  std::array<std::uint8_t, kSynSize> p{};
  put_header(p.data(), pkt::syn, kDirConnecting, connection_id);
  if (cookie) {
    // Without a cookie this byte stays 0, which tells a first SYN from one that answers a
    // challenge.
    p[12] = kCookieSize;
    std::copy(cookie->begin(), cookie->end(), p.begin() + 16);
  }
  return p;
}

std::array<std::uint8_t, kSynSize> encode_syn_ack_packet(std::uint64_t connection_id,
                                                         std::uint8_t status, const SynCookie& cookie) {
  std::array<std::uint8_t, kSynSize> p{};
  put_header(p.data(), pkt::syn_ack, kDirAccepting, connection_id);
  p[12] = status;
  // Written whatever the status is; the connecting side reads it only from a challenge.
  std::copy(cookie.begin(), cookie.end(), p.begin() + 16);
  return p;
}

std::vector<std::uint8_t> encode_data_packet(std::uint8_t direction, std::uint64_t connection_id,
                                             std::uint32_t seq, std::uint32_t ack,
                                             std::uint32_t sack_bits,
                                             std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(kDataHeader + payload.size());
  put_header(p.data(), pkt::data, direction, connection_id);
  le::put32(&p[12], seq);
  le::put32(&p[16], ack);
  le::put32(&p[20], sack_bits);
  // An empty span may have a null data pointer, and &p[24] would lie past the end of a 24-byte
  // vector, so the copy is skipped.
  if (!payload.empty()) std::memcpy(&p[kDataHeader], payload.data(), payload.size());
  return p;
}

std::array<std::uint8_t, kAckSize> encode_ack_packet(std::uint8_t direction, std::uint64_t connection_id,
                                                     std::uint32_t next_seq, std::uint32_t ack,
                                                     std::uint32_t sack_bits) {
  std::array<std::uint8_t, kAckSize> p{};
  put_header(p.data(), pkt::ack, direction, connection_id);
  le::put32(&p[12], next_seq);
  // ack and sack bits sit at the same offsets as in DATA.
  le::put32(&p[16], ack);
  le::put32(&p[20], sack_bits);
  return p;
}

std::array<std::uint8_t, kFinSize> encode_fin_packet(std::uint8_t direction, std::uint64_t connection_id,
                                                     std::uint32_t final_seq) {
  std::array<std::uint8_t, kFinSize> p{};
  put_header(p.data(), pkt::fin, direction, connection_id);
  le::put32(&p[12], final_seq);
  return p;
}

std::array<std::uint8_t, kProbeSize> build_hole_punch_probe(std::uint64_t nonce) {
  std::array<std::uint8_t, kProbeSize> p{};
  // The nonce takes the place of the connection id. Even if it equals a real id, the parser drops
  // the packet by its type.
  put_header(p.data(), pkt::probe, kDirConnecting, nonce);
  return p;
}

std::optional<InboundSegEvent> parse_inbound_seg_event(std::span<const std::uint8_t> d,
                                                       std::uint8_t expected_direction,
                                                       std::uint64_t connection_id) {
  // The length is tested first, so the header reads below stay in bounds. 16 bytes are also a
  // whole FIN, which is why that case has no check of its own.
  if (d.size() < 16 || d[0] != 'T' || d[1] != 'V' || d[3] != expected_direction) return std::nullopt;
  if (le::u64(&d[4]) != connection_id) return std::nullopt;
  switch (d[2]) {
    case pkt::data:
      // A datagram of 24 bytes has no payload and is refused; 25 to 2184 bytes are accepted. The
      // upper limit is twice what this side sends in one packet.
      if (d.size() < kDataHeader + 1 || d.size() > kDataHeader + kMaxRecvPayload) return std::nullopt;
      return DataSeg{std::vector<std::uint8_t>(d.begin() + kDataHeader, d.end()), le::u32(&d[12]),
                     le::u32(&d[16]), le::u32(&d[20])};
    case pkt::ack:
      if (d.size() < kAckSize) return std::nullopt;
      // The sender's next sequence number at offset 12 is not passed on.
      return AckSeg{le::u32(&d[16]), le::u32(&d[20])};
    case pkt::fin:
      return FinSeg{le::u32(&d[12])};
    default:
      return std::nullopt;
  }
}

SynCookie compute_syn_cookie(std::span<const std::uint8_t, 32> secret, const UdpEndpoint& source,
                             std::uint64_t connection_id) {
  // Sized for IPv6, 58 bytes. An IPv4 source fills only 46, and n keeps the unused tail out of the
  // hash.
  std::array<std::uint8_t, 32 + 8 + 2 + 16> in{};
  std::size_t n = 0;
  std::copy(secret.begin(), secret.end(), in.begin());
  n += 32;
  le::put64(&in[n], connection_id);
  n += 8;
  // With port and address in the hash, a cookie is valid only for the endpoint it was computed
  // for. The host can check one by computing it again instead of storing it.
  le::put16(&in[n], source.port());
  n += 2;
  const auto addr = source.address();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), in.begin() + static_cast<std::ptrdiff_t>(n));
    n += 4;
  } else {
    const auto b = addr.to_v6().to_bytes();  // scope and flow label are not part of it
    std::copy(b.begin(), b.end(), in.begin() + static_cast<std::ptrdiff_t>(n));
    n += 16;
  }
  const auto digest = sha256(std::span<const std::uint8_t>(in.data(), n));
  // The buffer starts with a copy of the secret, so it is wiped before the stack space is reused.
  secure_zero(in);
  SynCookie c{};
  std::copy_n(digest.begin(), kCookieSize, c.begin());
  return c;
}

}  // namespace tavo::remote::udp_stream
