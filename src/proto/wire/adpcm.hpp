#pragma once
// IMA ADPCM stereo coding of audio frames (codec 1 of the audio header). One packet codes
// one buffer of interleaved left/right samples: the 16-byte audio header, the 8-byte state
// the coder started from (so every packet decodes alone), then one byte per stereo frame
// (left code in the low four bits, right code in the high four). Silent buffers stop
// being sent two buffers after the last sound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/wire/audio.hpp"

namespace tavo::proto::wire {

/// The IMA ADPCM step-size table (89 entries, 7 to 32,767).
std::span<const std::int16_t, 89> ima_adpcm_step_table();
/// The IMA ADPCM index-adjustment table (16 entries, by 4-bit code).
std::span<const std::int8_t, 16> ima_adpcm_index_table();

/// One channel's coder state: the predicted sample and the step-table position.
struct ImaAdpcmChannel {
  std::int32_t predictor = 0;  // -32,768 to 32,767
  std::int32_t index = 0;      // 0 to 88

  friend bool operator==(const ImaAdpcmChannel&, const ImaAdpcmChannel&) = default;
};

/// Codes `sample` against `channel`, advancing it; returns the 4-bit code.
std::uint8_t ima_adpcm_encode_sample(ImaAdpcmChannel& channel, std::int16_t sample);
/// Decodes a 4-bit `code` against `channel`, advancing it; returns the sample.
std::int16_t ima_adpcm_decode_sample(ImaAdpcmChannel& channel, std::uint8_t code);

/// Decodes `frames` code bytes (left code in the low four bits, right in the high four)
/// from the two channel states into `out` as interleaved left, right samples (2 x frames).
void ima_adpcm_decode_stereo(ImaAdpcmChannel left, ImaAdpcmChannel right, const std::uint8_t* codes,
                             std::size_t frames, std::int16_t* out);

class ImaAdpcmStereoEncoder {
 public:
  static constexpr std::size_t kStateSize = 8;
  static constexpr std::size_t kMaxFrames = 4096;
  static constexpr std::size_t kMaxPacketSize = AudioFrameHeader::kSize + kStateSize + kMaxFrames;
  using PacketBuffer = std::array<std::uint8_t, kMaxPacketSize>;

  /// `sample_rate` is clamped to 8,000..48,000.
  explicit ImaAdpcmStereoEncoder(std::uint32_t sample_rate);

  /// Codes one buffer of interleaved left, right samples (2 to 8,193 values; an odd last
  /// value only counts for the silence check) into `out`, returning the packet as a view
  /// of `out`. None, with the state unchanged, for a buffer outside that range; none, with
  /// predictors and indices reset, for a silent buffer after the hangover ran out.
  std::optional<std::span<const std::uint8_t>> encode_frame(std::span<const std::int16_t> pcm,
                                                            PacketBuffer& out);

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t seq() const { return seq_; }
  const ImaAdpcmChannel& left() const { return left_; }
  const ImaAdpcmChannel& right() const { return right_; }
  std::uint8_t hangover() const { return hangover_; }

 private:
  std::uint32_t sample_rate_;
  std::uint32_t seq_ = 0;
  ImaAdpcmChannel left_;
  ImaAdpcmChannel right_;
  std::uint8_t hangover_ = 2;
};

}  // namespace tavo::proto::wire
