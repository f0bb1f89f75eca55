#include "proto/wire/video.hpp"

#include <cstring>
#include <limits>

#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

std::array<std::uint8_t, VideoFrameHeader::kSize> VideoFrameHeader::encode(
    const VideoFrameHeader& h) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::VideoFrame);
  b[1] = static_cast<std::uint8_t>(h.codec);
  b[2] = static_cast<std::uint8_t>((h.keyframe ? 0x01 : 0) | (h.aux_flag ? 0x02 : 0));
  b[3] = 0;
  le::put16(&b[4], h.reserved);
  le::put16(&b[6], h.frame_aux);
  le::put32(&b[8], h.width);
  le::put32(&b[12], h.height);
  le::put32(&b[16], h.frame_seq);
  le::put32(&b[20], h.payload_len);
  return b;
}

WireResult<std::size_t> VideoFrameHeader::encode_with_payload(const VideoFrameHeader& header,
                                                              Bytes payload, MutableBytes out) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return wire_error(with_number("video frame payload too long: ", payload.size()));
  }
  const std::size_t total = kSize + payload.size();
  if (out.size() < total) return buffer_too_small(total, out.size());
  VideoFrameHeader h = header;
  h.payload_len = static_cast<std::uint32_t>(payload.size());
  const auto head = encode(h);
  std::memcpy(out.data(), head.data(), kSize);
  if (!payload.empty()) std::memcpy(out.data() + kSize, payload.data(), payload.size());
  return total;
}

WireResult<VideoFrame> VideoFrameHeader::decode_packet(Bytes p) {
  if (!has_type(p, kSize, PacketType::VideoFrame)) {
    return wire_error("invalid video frame header");
  }
  const std::uint8_t codec = p[1];
  if (codec < 1 || codec > 7) return wire_error(with_number("unknown codec ", codec));
  VideoFrame f;
  VideoFrameHeader& h = f.header;
  h.codec = static_cast<VideoFrameCodec>(codec);
  h.keyframe = (p[2] & 0x01) != 0;
  h.aux_flag = (p[2] & 0x02) != 0;
  h.reserved = le::u16(&p[4]);
  h.frame_aux = le::u16(&p[6]);
  h.width = le::u32(&p[8]);
  h.height = le::u32(&p[12]);
  h.frame_seq = le::u32(&p[16]);
  h.payload_len = le::u32(&p[20]);
  if (h.payload_len > p.size() - kSize) return wire_error("truncated video frame payload");
  f.payload = p.subspan(kSize, h.payload_len);
  return f;
}

std::array<std::uint8_t, VideoFrameAck::kShortSize> VideoFrameAck::encode(const VideoFrameAck& a) {
  std::array<std::uint8_t, kShortSize> b{};
  b[0] = type_byte(PacketType::VideoFrameAck);
  le::put32(&b[1], a.frame_seq);
  b[5] = a.flags;
  le::put16(&b[6], a.render_delay_ms);
  return b;
}

std::array<std::uint8_t, VideoFrameAck::kExtendedSize> VideoFrameAck::encode_ext(
    const VideoFrameAck& a) {
  std::array<std::uint8_t, kExtendedSize> b{};
  const auto head = encode(a);
  std::memcpy(b.data(), head.data(), head.size());
  le::put16(&b[8], a.recv_kbytes_per_sec);
  le::put16(&b[10], a.jitter_ms);
  return b;
}

std::size_t VideoFrameAck::encode_auto(const VideoFrameAck& a,
                                       std::array<std::uint8_t, kExtendedSize>& out) {
  out = encode_ext(a);
  return a.recv_kbytes_per_sec != 0 || a.jitter_ms != 0 ? kExtendedSize : kShortSize;
}

WireResult<VideoFrameAck> VideoFrameAck::decode(Bytes p) {
  if (!has_type(p, kShortSize, PacketType::VideoFrameAck)) {
    return wire_error("invalid video frame ack packet");
  }
  VideoFrameAck a;
  a.frame_seq = le::u32(&p[1]);
  a.flags = p[5];
  a.render_delay_ms = le::u16(&p[6]);
  if (p.size() >= kExtendedSize) {
    a.recv_kbytes_per_sec = le::u16(&p[8]);
    a.jitter_ms = le::u16(&p[10]);
  }
  return a;
}

}  // namespace tavo::proto::wire
