#pragma once
// Audio frames (type 0x13): a 16-byte header followed by 16-bit PCM or IMA ADPCM stereo
// (adpcm.hpp), and the decoder that turns either back into interleaved samples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/wire/packet.hpp"

namespace tavo::proto::wire {

inline constexpr std::uint8_t kAudioCodecPcm16 = 0;
inline constexpr std::uint8_t kAudioCodecImaAdpcm = 1;

struct AudioFrameHeader {
  static constexpr std::size_t kSize = 16;

  std::uint8_t codec = kAudioCodecPcm16;  // not checked when the header is read
  std::uint8_t channels = 0;
  std::uint8_t reserved = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t seq = 0;  // receivers drop a frame whose seq they already hold
  std::uint16_t samples = 0;  // per channel
  std::uint16_t payload_len = 0;

  /// The header alone; the caller appends `payload_len` payload bytes.
  static std::array<std::uint8_t, kSize> encode(const AudioFrameHeader& header);
  /// Reads the header and checks that the whole payload is present.
  static WireResult<AudioFrameHeader> decode(Bytes packet);

  friend bool operator==(const AudioFrameHeader&, const AudioFrameHeader&) = default;
};

/// A decoded audio frame: its header and how many samples were written to the caller's
/// buffer, interleaved channel by channel.
struct DecodedAudioFrame {
  AudioFrameHeader header;
  std::size_t value_count = 0;
};

/// How many samples `decode_audio_frame_to_interleaved_i16` writes for `header`:
/// samples x channels (channels 0 counts as 1) for PCM, 2 x samples for IMA ADPCM, 0
/// for other codecs.
std::size_t audio_frame_value_count(const AudioFrameHeader& header);

/// Decodes an audio packet of codec 0 or 1 into `out`, which must hold
/// `audio_frame_value_count` samples (a smaller buffer is refused, nothing written).
WireResult<DecodedAudioFrame> decode_audio_frame_to_interleaved_i16(Bytes packet,
                                                                    std::span<std::int16_t> out);

}  // namespace tavo::proto::wire
