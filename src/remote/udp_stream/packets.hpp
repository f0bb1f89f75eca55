#pragma once
// Packets of the reliable byte stream over UDP. They share the fast path's magic and its
// sockets; the type byte (16 to 21) tells the two apart. Unencrypted: the session's own
// end-to-end encryption runs inside the stream. Little-endian throughout.
//
//   0 "TV" | 2 type | 3 direction (0 connecting side, 1 accepting side) | 4 u64 connection id
//   SYN     (28)  12 cookie length (0 or 12) | 13 zero x3 | 16 cookie (12)
//   SYN-ACK (28)  12 status (1 challenge, 2 accepted) | 13 zero x3 | 16 cookie (12)
//   DATA (24+n)   12 u32 seq | 16 u32 ack | 20 u32 sack bits | 24 payload (1..1080 sent)
//   ACK     (24)  12 u32 next seq to send | 16 u32 ack | 20 u32 sack bits
//   FIN     (16)  12 u32 final seq (DATA packets sent)
//   PROBE   (20)  4 u64 nonce | 12 zero x8  (opens NAT mappings; ignored by receivers)
//
// DATA packets are numbered per direction from 0 (u32, wrapping, compared by the sign of
// the difference); ack A = everything below A received, A missing; sack bit i = A + i + 1
// held out of order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tavo::remote::udp_stream {

namespace ip = boost::asio::ip;
using UdpEndpoint = ip::udp::endpoint;

namespace pkt {
inline constexpr std::uint8_t syn = 0x10;
inline constexpr std::uint8_t syn_ack = 0x11;
inline constexpr std::uint8_t data = 0x12;
inline constexpr std::uint8_t ack = 0x13;
inline constexpr std::uint8_t fin = 0x14;
inline constexpr std::uint8_t probe = 0x15;
}  // namespace pkt

inline constexpr std::uint8_t kDirConnecting = 0;
inline constexpr std::uint8_t kDirAccepting = 1;
inline constexpr std::uint8_t kSynAckChallenge = 1;
inline constexpr std::uint8_t kSynAckAccepted = 2;

inline constexpr std::size_t kSynSize = 28;
inline constexpr std::size_t kDataHeader = 24;
inline constexpr std::size_t kAckSize = 24;
inline constexpr std::size_t kFinSize = 16;
inline constexpr std::size_t kProbeSize = 20;
inline constexpr std::size_t kMaxSendPayload = 1080;
inline constexpr std::size_t kMaxRecvPayload = 2160;
inline constexpr std::size_t kCookieSize = 12;

using SynCookie = std::array<std::uint8_t, kCookieSize>;

/// Whether a is before b (wrapping).
inline bool seq_before(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) < 0;
}
inline bool seq_after(std::uint32_t a, std::uint32_t b) noexcept { return seq_before(b, a); }

struct DataSeg {
  std::vector<std::uint8_t> payload;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint32_t sack_bits = 0;
  friend bool operator==(const DataSeg&, const DataSeg&) = default;
};
struct AckSeg {
  std::uint32_t ack = 0;
  std::uint32_t sack_bits = 0;
  friend bool operator==(const AckSeg&, const AckSeg&) = default;
};
struct FinSeg {
  std::uint32_t final_seq = 0;
  friend bool operator==(const FinSeg&, const FinSeg&) = default;
};
using InboundSegEvent = std::variant<DataSeg, AckSeg, FinSeg>;

std::array<std::uint8_t, kSynSize> encode_syn_packet(std::uint64_t connection_id,
                                                     const std::optional<SynCookie>& cookie);
std::array<std::uint8_t, kSynSize> encode_syn_ack_packet(std::uint64_t connection_id,
                                                         std::uint8_t status, const SynCookie& cookie);
std::vector<std::uint8_t> encode_data_packet(std::uint8_t direction, std::uint64_t connection_id,
                                             std::uint32_t seq, std::uint32_t ack,
                                             std::uint32_t sack_bits,
                                             std::span<const std::uint8_t> payload);
std::array<std::uint8_t, kAckSize> encode_ack_packet(std::uint8_t direction, std::uint64_t connection_id,
                                                     std::uint32_t next_seq, std::uint32_t ack,
                                                     std::uint32_t sack_bits);
std::array<std::uint8_t, kFinSize> encode_fin_packet(std::uint8_t direction, std::uint64_t connection_id,
                                                     std::uint32_t final_seq);
std::array<std::uint8_t, kProbeSize> build_hole_punch_probe(std::uint64_t nonce);

/// The DATA, ACK or FIN in `datagram` for this direction and connection; nothing for
/// anything else (short, foreign, of the other direction, another type, a DATA payload
/// outside 1..2160 bytes).
std::optional<InboundSegEvent> parse_inbound_seg_event(std::span<const std::uint8_t> datagram,
                                                       std::uint8_t expected_direction,
                                                       std::uint64_t connection_id);

/// Bit i set when `out_of_order` holds ack + i + 1 (i = 0..31).
template <class V>
std::uint32_t compute_sack_bits(std::uint32_t ack, const std::map<std::uint32_t, V>& out_of_order) {
  std::uint32_t bits = 0;
  if (out_of_order.empty()) return 0;
  for (std::uint32_t i = 0; i < 32; ++i) {
    if (out_of_order.contains(ack + i + 1)) bits |= std::uint32_t{1} << i;
  }
  return bits;
}

/// The first 12 bytes of SHA-256(secret | id LE | source port LE | source address octets).
SynCookie compute_syn_cookie(std::span<const std::uint8_t, 32> secret, const UdpEndpoint& source,
                             std::uint64_t connection_id);

}  // namespace tavo::remote::udp_stream
