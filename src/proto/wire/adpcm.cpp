#include "proto/wire/adpcm.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

namespace {

// The tables of the IMA ADPCM standard (Interactive Multimedia Association), unchanged.
constexpr std::array<std::int16_t, 89> kStep = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

constexpr std::array<std::int8_t, 16> kIndex = {-1, -1, -1, -1, 2, 4, 6, 8,
                                                -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 48000;
// A buffer whose loudest sample is at most this is silence.
constexpr std::int32_t kSilencePeak = 3;
constexpr std::uint8_t kHangover = 2;

inline std::int32_t clamp_sample(std::int32_t v) {
  return std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                  std::numeric_limits<std::int16_t>::max());
}

inline void advance(ImaAdpcmChannel& c, std::uint8_t code, std::int32_t delta) {
  c.predictor = clamp_sample((code & 8) != 0 ? c.predictor - delta : c.predictor + delta);
  c.index = std::clamp<std::int32_t>(c.index + kIndex[code], 0, 88);
}

void write_state(std::uint8_t* p, const ImaAdpcmChannel& c) {
  le::put16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(c.predictor)));
  p[2] = static_cast<std::uint8_t>(c.index);
  p[3] = 0;
}

}  // namespace

std::span<const std::int16_t, 89> ima_adpcm_step_table() { return kStep; }
std::span<const std::int8_t, 16> ima_adpcm_index_table() { return kIndex; }

std::uint8_t ima_adpcm_encode_sample(ImaAdpcmChannel& c, std::int16_t sample) {
  const std::int32_t step = kStep[static_cast<std::size_t>(c.index)];
  std::int32_t d = std::int32_t{sample} - c.predictor;
  std::uint8_t code = d < 0 ? 8 : 0;
  d = std::abs(d);
  std::int32_t delta = step >> 3;
  if (d >= step) {
    code |= 4;
    d -= step;
    delta += step;
  }
  if (d >= step >> 1) {
    code |= 2;
    d -= step >> 1;
    delta += step >> 1;
  }
  if (d >= step >> 2) {
    code |= 1;
    delta += step >> 2;
  }
  advance(c, code, delta);
  return code;
}

std::int16_t ima_adpcm_decode_sample(ImaAdpcmChannel& c, std::uint8_t code) {
  code &= 0x0F;
  const std::int32_t step = kStep[static_cast<std::size_t>(c.index)];
  std::int32_t delta = step >> 3;
  if ((code & 4) != 0) delta += step;
  if ((code & 2) != 0) delta += step >> 1;
  if ((code & 1) != 0) delta += step >> 2;
  advance(c, code, delta);
  return static_cast<std::int16_t>(c.predictor);
}

void ima_adpcm_decode_stereo(ImaAdpcmChannel left, ImaAdpcmChannel right, const std::uint8_t* codes,
                             std::size_t frames, std::int16_t* out) {
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = ima_adpcm_decode_sample(left, codes[i] & 0x0F);
    out[2 * i + 1] = ima_adpcm_decode_sample(right, codes[i] >> 4);
  }
}

ImaAdpcmStereoEncoder::ImaAdpcmStereoEncoder(std::uint32_t sample_rate)
    : sample_rate_(std::clamp(sample_rate, kMinRate, kMaxRate)) {}

std::optional<std::span<const std::uint8_t>> ImaAdpcmStereoEncoder::encode_frame(
    std::span<const std::int16_t> pcm, PacketBuffer& out) {
  const std::size_t frames = pcm.size() / 2;
  if (frames == 0 || frames > kMaxFrames) return std::nullopt;

  std::int32_t peak = 0;
  for (const std::int16_t v : pcm) peak = std::max(peak, std::abs(std::int32_t{v}));
  if (peak > kSilencePeak) {
    hangover_ = kHangover;
  } else if (hangover_ == 0) {
    left_ = {};
    right_ = {};
    return std::nullopt;
  } else {
    --hangover_;
  }

  seq_ = seq_ == std::numeric_limits<std::uint32_t>::max() ? 1 : seq_ + 1;

  AudioFrameHeader h;
  h.codec = kAudioCodecImaAdpcm;
  h.channels = 2;
  h.sample_rate = sample_rate_;
  h.seq = seq_;
  h.samples = static_cast<std::uint16_t>(frames);
  h.payload_len = static_cast<std::uint16_t>(frames + kStateSize);
  const auto head = AudioFrameHeader::encode(h);
  std::copy(head.begin(), head.end(), out.begin());
  std::uint8_t* state = out.data() + AudioFrameHeader::kSize;
  write_state(state, left_);
  write_state(state + 4, right_);

  std::uint8_t* codes = state + kStateSize;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t l = ima_adpcm_encode_sample(left_, pcm[2 * i]);
    const std::uint8_t r = ima_adpcm_encode_sample(right_, pcm[2 * i + 1]);
    codes[i] = static_cast<std::uint8_t>(l | (r << 4));
  }
  return std::span<const std::uint8_t>(out.data(), AudioFrameHeader::kSize + kStateSize + frames);
}

}  // namespace tavo::proto::wire
