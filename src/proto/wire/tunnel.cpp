#include "proto/wire/tunnel.hpp"

#include <algorithm>

#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

namespace {

std::array<std::uint8_t, TunnelData::kHeaderSize> tunnel_data_header(std::uint32_t stream_id) {
  std::array<std::uint8_t, TunnelData::kHeaderSize> header{};
  header[0] = type_byte(PacketType::TunnelData);
  le::put32(&header[1], stream_id);
  return header;
}

}  // namespace

WireResult<std::size_t> encode_tunnel_data(std::uint32_t stream_id, Bytes data, MutableBytes out) {
  return write_data_packet(tunnel_data_header(stream_id), data, out, "tcp tunnel data");
}

std::vector<std::uint8_t> tunnel_data_packet(std::uint32_t stream_id, Bytes data) {
  const auto header = tunnel_data_header(stream_id);
  data = data.first(std::min(data.size(), kMaxDataChunk));
  std::vector<std::uint8_t> packet;
  packet.reserve(header.size() + data.size());
  packet.insert(packet.end(), header.begin(), header.end());
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

WireResult<TunnelData> decode_tunnel_data(Bytes p) {
  if (!has_type(p, TunnelData::kHeaderSize, PacketType::TunnelData)) {
    return wire_error("invalid tcp tunnel data frame");
  }
  if (p.size() - TunnelData::kHeaderSize > kMaxDataChunk) {
    return wire_error("tcp tunnel data chunk exceeds 32 KiB limit");
  }
  return TunnelData{le::u32(&p[1]), p.subspan(TunnelData::kHeaderSize)};
}

std::array<std::uint8_t, TunnelAckPacket::kSize> TunnelAckPacket::encode(const TunnelAckPacket& a) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::TunnelAck);
  le::put32(&b[1], a.stream_id);
  le::put32(&b[5], a.credit);
  return b;
}

WireResult<TunnelAckPacket> TunnelAckPacket::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::TunnelAck)) {
    return wire_error("invalid tcp tunnel credit ack packet");
  }
  return TunnelAckPacket{le::u32(&p[1]), le::u32(&p[5])};
}

std::uint32_t TunnelAckPacket::window_after_credit(std::uint32_t window, std::uint32_t credit) {
  if (credit == 0) return window;
  const std::uint64_t sum = std::uint64_t{window} + credit;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kMaxWindow));
}

std::array<std::uint8_t, TunnelClosePacket::kSize> TunnelClosePacket::encode(
    const TunnelClosePacket& c) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::TunnelClose);
  le::put32(&b[1], c.stream_id);
  b[5] = c.flags;
  return b;
}

WireResult<TunnelClosePacket> TunnelClosePacket::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::TunnelClose)) return wire_error("invalid tcp tunnel close packet");
  if (p[5] == 0 || p[5] > 3) return wire_error("invalid tcp tunnel close flags");
  return TunnelClosePacket{le::u32(&p[1]), p[5]};
}

}  // namespace tavo::proto::wire
