#pragma once
// Video frames (type 0x10) and their acknowledgements (type 0x11).

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/records/enums.hpp"
#include "proto/wire/packet.hpp"

namespace tavo::proto::wire {

using records::VideoFrameCodec;

struct VideoFrame;

/// The 24-byte header in front of a video frame's payload.
struct VideoFrameHeader {
  static constexpr std::size_t kSize = 24;

  VideoFrameCodec codec = VideoFrameCodec::RawRgba;
  bool keyframe = false;      // the frame shows without any earlier frame
  bool aux_flag = false;      // written 0 by every producer of this system
  std::uint16_t reserved = 0;  // bytes 4-5: carried as they are, never interpreted
  std::uint16_t frame_aux = 0;  // supplied by the frame source, kept with the frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_seq = 0;
  std::uint32_t payload_len = 0;

  /// The header alone, with `payload_len` as given: for a caller that places the payload
  /// right after it in its own buffer.
  static std::array<std::uint8_t, kSize> encode(const VideoFrameHeader& header);

  /// Writes the header and `payload` into `out`; `payload_len` is taken from the payload,
  /// not from `header`. Returns the packet size (24 + payload). Fails, writing nothing,
  /// when `out` is too small or the payload is longer than 4 GiB - 1.
  static WireResult<std::size_t> encode_with_payload(const VideoFrameHeader& header, Bytes payload,
                                                     MutableBytes out);

  /// Reads a video packet; the payload is a view of exactly `payload_len` bytes of `packet`.
  static WireResult<VideoFrame> decode_packet(Bytes packet);

  friend bool operator==(const VideoFrameHeader&, const VideoFrameHeader&) = default;
};

/// A decoded video packet: the header and a view of its payload.
struct VideoFrame {
  VideoFrameHeader header;
  Bytes payload;
};

/// A controller's acknowledgement of a video frame, or a keyframe request.
struct VideoFrameAck {
  static constexpr std::size_t kShortSize = 8;
  static constexpr std::size_t kExtendedSize = 12;
  static constexpr std::uint8_t kFlagKeyframeRequest = 0x01;  // also: picture not decodable
  static constexpr std::uint8_t kFlagLossHint = 0x02;

  std::uint32_t frame_seq = 0;
  std::uint8_t flags = 0;
  std::uint16_t render_delay_ms = 0;
  std::uint16_t recv_kbytes_per_sec = 0;  // extended form only (units of 1,000 bytes/s)
  std::uint16_t jitter_ms = 0;            // extended form only

  /// The 8-byte form (the last two fields are not written).
  static std::array<std::uint8_t, kShortSize> encode(const VideoFrameAck& ack);
  /// The 12-byte form.
  static std::array<std::uint8_t, kExtendedSize> encode_ext(const VideoFrameAck& ack);
  /// Writes the extended form when `recv_kbytes_per_sec` or `jitter_ms` is nonzero, else
  /// the short form, into `out` (which holds 12 bytes); returns the size written.
  static std::size_t encode_auto(const VideoFrameAck& ack,
                                 std::array<std::uint8_t, kExtendedSize>& out);
  /// Reads either form; the short form reads the extended fields as 0.
  static WireResult<VideoFrameAck> decode(Bytes packet);

  friend bool operator==(const VideoFrameAck&, const VideoFrameAck&) = default;
};

}  // namespace tavo::proto::wire
