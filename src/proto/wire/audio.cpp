#include "proto/wire/audio.hpp"

#include <algorithm>

#include "proto/wire/adpcm.hpp"
#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

std::array<std::uint8_t, AudioFrameHeader::kSize> AudioFrameHeader::encode(
    const AudioFrameHeader& h) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::AudioFrame);
  b[1] = h.codec;
  b[2] = h.channels;
  b[3] = h.reserved;
  le::put32(&b[4], h.sample_rate);
  le::put32(&b[8], h.seq);
  le::put16(&b[12], h.samples);
  le::put16(&b[14], h.payload_len);
  return b;
}

WireResult<AudioFrameHeader> AudioFrameHeader::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::AudioFrame)) {
    return wire_error("invalid OP_AUDIO_FRAME header");
  }
  AudioFrameHeader h;
  h.codec = p[1];
  h.channels = p[2];
  h.reserved = p[3];
  h.sample_rate = le::u32(&p[4]);
  h.seq = le::u32(&p[8]);
  h.samples = le::u16(&p[12]);
  h.payload_len = le::u16(&p[14]);
  if (p.size() - kSize < h.payload_len) return wire_error("truncated OP_AUDIO_FRAME payload");
  return h;
}

std::size_t audio_frame_value_count(const AudioFrameHeader& h) {
  switch (h.codec) {
    case kAudioCodecPcm16: return std::size_t{h.samples} * std::max<std::size_t>(h.channels, 1);
    case kAudioCodecImaAdpcm: return std::size_t{h.samples} * 2;
    default: return 0;
  }
}

namespace {

WireResult<std::size_t> fits(std::size_t count, std::size_t available) {
  if (count > available) {
    return wire_error("audio frame of " + std::to_string(count) +
                      " samples does not fit a buffer of " + std::to_string(available));
  }
  return count;
}

}  // namespace

WireResult<DecodedAudioFrame> decode_audio_frame_to_interleaved_i16(Bytes p,
                                                                    std::span<std::int16_t> out) {
  auto header = AudioFrameHeader::decode(p);
  if (!header) return std::unexpected(std::move(header.error()));
  const AudioFrameHeader& h = *header;
  const std::uint8_t* payload = p.data() + AudioFrameHeader::kSize;
  const std::size_t count = audio_frame_value_count(h);

  if (h.codec == kAudioCodecPcm16) {
    if (count * 2 > h.payload_len) return wire_error("short PCM16 payload");
    auto n = fits(count, out.size());
    if (!n) return std::unexpected(std::move(n.error()));
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = static_cast<std::int16_t>(le::u16(payload + 2 * i));
    }
    return DecodedAudioFrame{h, count};
  }

  if (h.codec == kAudioCodecImaAdpcm) {
    if (std::size_t{h.samples} + ImaAdpcmStereoEncoder::kStateSize > h.payload_len) {
      return wire_error("short IMA-ADPCM payload");
    }
    auto n = fits(count, out.size());
    if (!n) return std::unexpected(std::move(n.error()));
    // Bytes 3 and 7 of the state block are padding and not read.
    ImaAdpcmChannel left{static_cast<std::int16_t>(le::u16(payload)),
                         std::min<std::int32_t>(payload[2], 88)};
    ImaAdpcmChannel right{static_cast<std::int16_t>(le::u16(payload + 4)),
                          std::min<std::int32_t>(payload[6], 88)};
    ima_adpcm_decode_stereo(left, right, payload + ImaAdpcmStereoEncoder::kStateSize, h.samples,
                            out.data());
    return DecodedAudioFrame{h, count};
  }

  return wire_error(with_number("unsupported audio codec ", h.codec));
}

}  // namespace tavo::proto::wire
