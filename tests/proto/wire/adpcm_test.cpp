#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "proto/wire/adpcm.hpp"
#include "proto/wire/wire_test_support.hpp"
#include "support/child_process.hpp"

namespace tavo::proto::wire {
namespace {

using wire_test::error_text;
using wire_test::hex_bytes;
using Encoder = ImaAdpcmStereoEncoder;

// The two tables as the IMA ADPCM reference (IMA Digital Audio Focus and Technical Working
// Groups, "Recommended Practices for Enhancing Digital Audio Compatibility in Multimedia
// Systems", 1992) prints them.
TEST(ImaAdpcm, TablesAreThePublishedOnes) {
  constexpr std::int16_t kPublishedSteps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
      25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
      88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
      307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
      1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
      3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
      12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  constexpr std::int8_t kPublishedIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8,
                                               -1, -1, -1, -1, 2, 4, 6, 8};
  EXPECT_TRUE(std::equal(std::begin(kPublishedSteps), std::end(kPublishedSteps),
                         ima_adpcm_step_table().begin()));
  EXPECT_TRUE(std::equal(std::begin(kPublishedIndex), std::end(kPublishedIndex),
                         ima_adpcm_index_table().begin()));
}

std::vector<std::int16_t> stereo(std::size_t frames, std::int16_t left, std::int16_t right) {
  std::vector<std::int16_t> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(left);
    v.push_back(right);
  }
  return v;
}

// A stereo test signal: a 440 Hz tone on the left, a full-scale square wave with a slow
// ramp on the right (it drives the predictor into its clamps).
std::vector<std::int16_t> test_signal(std::size_t frames, std::size_t start) {
  std::vector<std::int16_t> v;
  for (std::size_t i = start; i < start + frames; ++i) {
    const double t = static_cast<double>(i) / 24000.0;
    v.push_back(static_cast<std::int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * 440 * t))));
    v.push_back(static_cast<std::int16_t>((i / 37) % 2 == 0 ? 32767 : -32768 + static_cast<int>(i % 500)));
  }
  return v;
}

std::vector<std::int16_t> decode(std::span<const std::uint8_t> packet) {
  std::vector<std::int16_t> out(2 * 4096);
  const auto frame = decode_audio_frame_to_interleaved_i16(packet, out);
  EXPECT_TRUE(frame) << error_text(frame);
  out.resize(frame ? frame->value_count : 0);
  return out;
}

TEST(ImaAdpcm, RateIsClamped) {
  EXPECT_EQ(Encoder(7000).sample_rate(), 8000u);
  EXPECT_EQ(Encoder(8001).sample_rate(), 8001u);
  EXPECT_EQ(Encoder(96000).sample_rate(), 48000u);
}

TEST(ImaAdpcm, BufferSizesAndPacketLayout) {
  Encoder::PacketBuffer out;
  struct Case {
    std::size_t values;
    std::optional<std::size_t> frames;
  };
  for (const Case c : {Case{0, {}}, Case{1, {}}, Case{2, 1}, Case{3, 1}, Case{8193, 4096},
                       Case{8194, {}}}) {
    SCOPED_TRACE(c.values);
    Encoder enc(24000);
    std::vector<std::int16_t> pcm(c.values, 1000);
    const auto packet = enc.encode_frame(pcm, out);
    ASSERT_EQ(packet.has_value(), c.frames.has_value());
    if (!packet) {
      EXPECT_EQ(enc.seq(), 0u);  // a refused buffer changes nothing
      continue;
    }
    EXPECT_EQ(packet->size(), 24 + *c.frames);
    const auto header = AudioFrameHeader::decode(*packet).value();
    EXPECT_EQ(header, (AudioFrameHeader{.codec = 1, .channels = 2, .sample_rate = 24000, .seq = 1,
                                        .samples = static_cast<std::uint16_t>(*c.frames),
                                        .payload_len = static_cast<std::uint16_t>(*c.frames + 8)}));
  }
  // The third value of a 3-value buffer counts only for the silence check.
  Encoder enc(24000);
  ASSERT_TRUE(enc.encode_frame(std::vector<std::int16_t>{0, 0, 0}, out));
  ASSERT_TRUE(enc.encode_frame(std::vector<std::int16_t>{0, 0, 0}, out));
  EXPECT_TRUE(enc.encode_frame(std::vector<std::int16_t>{0, 0, 500}, out));
}

TEST(ImaAdpcm, FirstCodesFromAFreshEncoder) {
  Encoder enc(24000);
  Encoder::PacketBuffer out;
  const auto packet = enc.encode_frame(stereo(2, 1000, -1000), out).value();
  // Step 7, difference 1000: the largest code each way; the state block is all zero.
  EXPECT_EQ(packet[24] & 0x0F, 7);
  EXPECT_EQ(packet[24] >> 4, 15);
  EXPECT_EQ(wire_test::hex_of(packet.subspan(16, 8)), "0000000000000000");
  // The second packet's state block is where the first one ended.
  const ImaAdpcmChannel left = enc.left();
  const auto second = enc.encode_frame(stereo(2, 1000, -1000), out).value();
  EXPECT_EQ(static_cast<std::int16_t>(second[16] | (second[17] << 8)), left.predictor);
  EXPECT_EQ(second[18], left.index);
}

TEST(ImaAdpcm, SilenceIsSuppressedAfterTwoBuffers) {
  Encoder enc(24000);
  Encoder::PacketBuffer out;
  const auto silent = stereo(64, 3, -3);
  // Sound first, so that the predictors hold something the reset must clear.
  ASSERT_TRUE(enc.encode_frame(stereo(64, 20000, -20000), out));
  EXPECT_TRUE(enc.encode_frame(silent, out));
  EXPECT_EQ(enc.hangover(), 1);
  EXPECT_TRUE(enc.encode_frame(silent, out));
  EXPECT_EQ(enc.hangover(), 0);
  EXPECT_NE(enc.left(), ImaAdpcmChannel{});
  EXPECT_FALSE(enc.encode_frame(silent, out));
  EXPECT_EQ(enc.left(), ImaAdpcmChannel{});
  EXPECT_EQ(enc.right(), ImaAdpcmChannel{});
  EXPECT_EQ(enc.seq(), 3u);
  // A single 4 or -4 is sound: coded with seq 4 from a zero state.
  auto loud = stereo(64, 0, 0);
  loud[77] = -4;
  const auto packet = enc.encode_frame(loud, out).value();
  EXPECT_EQ(AudioFrameHeader::decode(packet)->seq, 4u);
  EXPECT_EQ(wire_test::hex_of(packet.subspan(16, 8)), "0000000000000000");
  EXPECT_EQ(enc.hangover(), 2);
}

TEST(ImaAdpcm, DecodedSignalFollowsTheInput) {
  Encoder enc(24000);
  Encoder::PacketBuffer out;
  std::vector<std::int16_t> all_in;
  std::vector<std::int16_t> all_out;
  for (std::size_t block = 0; block < 4; ++block) {
    const auto pcm = test_signal(1024, block * 1024);
    const auto decoded = decode(enc.encode_frame(pcm, out).value());
    ASSERT_EQ(decoded.size(), pcm.size());
    all_in.insert(all_in.end(), pcm.begin(), pcm.end());
    all_out.insert(all_out.end(), decoded.begin(), decoded.end());
    // The decoder ends where the encoder's own reconstruction ends.
    EXPECT_EQ(decoded[decoded.size() - 2], enc.left().predictor);
    EXPECT_EQ(decoded.back(), enc.right().predictor);
  }
  // Signal to noise above 35 dB for the tone once the step size has adapted (64 frames).
  double signal = 0;
  double noise = 0;
  for (std::size_t i = 64; i < all_in.size() / 2; ++i) {
    const double s = all_in[2 * i];
    const double e = s - all_out[2 * i];
    signal += s * s;
    noise += e * e;
  }
  EXPECT_GT(10 * std::log10(signal / noise), 35.0);
}

TEST(ImaAdpcm, DecoderEdgeCases) {
  std::vector<std::int16_t> out(64);
  auto decoded = [&](const std::vector<std::uint8_t>& p) {
    return decode_audio_frame_to_interleaved_i16(p, out);
  };
  const std::string bad = "invalid TRP wire packet: ";
  // PCM: channels 0 counts as 1.
  auto pcm = hex_bytes("13 00 00 00 c05d0000 01000000 0a00 1400");
  pcm.resize(16 + 20, 0);
  pcm[16] = 0xFF;
  pcm[17] = 0x7F;
  EXPECT_EQ(decoded(pcm)->value_count, 10u);
  EXPECT_EQ(out[0], 32767);
  pcm[14] = 19;
  pcm.pop_back();
  EXPECT_EQ(error_text(decoded(pcm)), bad + "short PCM16 payload");

  // ADPCM with channels 1 still gives two values per frame; index 200 is used as 88.
  auto adpcm = hex_bytes("13 01 01 00 c05d0000 01000000 0100 0900  0000 c8 00  0000 00 00  11");
  EXPECT_EQ(decoded(adpcm)->value_count, 2u);
  EXPECT_EQ(out[0], (32767 >> 3) + (32767 >> 2));  // step 32767, code 1
  EXPECT_EQ(out[1], 1);  // step 7, code 1: (7 >> 3) + (7 >> 2)
  adpcm[14] = 8;
  EXPECT_EQ(error_text(decoded(adpcm)), bad + "short IMA-ADPCM payload");
  EXPECT_EQ(decoded(hex_bytes("13 01 02 00 c05d0000 01000000 0000 0800 0000000000000000"))->value_count,
            0u);

  EXPECT_EQ(error_text(decoded(hex_bytes("13 07 02 00 c05d0000 01000000 0000 0000"))),
            bad + "unsupported audio codec 7");
  EXPECT_EQ(error_text(decoded(hex_bytes("13 01 02 00"))), bad + "invalid OP_AUDIO_FRAME header");
  // A buffer too small for the frame is refused.
  std::vector<std::int16_t> tiny(1);
  EXPECT_FALSE(decode_audio_frame_to_interleaved_i16(adpcm, tiny));
}

// --- sox as an independent decoder ----------------------------------------------------

void put(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}

// A standard IMA ADPCM WAV file (format tag 0x11) holding `packets` as its blocks. A block
// carries the same per-channel state as a packet; its data interleaves the channels four
// bytes (eight codes) at a time, low nibble first, and it first outputs the header sample.
std::string wav_of(const std::vector<std::vector<std::uint8_t>>& packets, std::uint32_t rate) {
  const std::size_t frames = packets.front().size() - 24;
  const std::uint32_t block_align = static_cast<std::uint32_t>(8 + frames);
  const std::uint32_t samples_per_block = static_cast<std::uint32_t>(frames + 1);
  std::string data;
  for (const auto& p : packets) {
    data.append(reinterpret_cast<const char*>(p.data() + 16), 8);
    for (std::size_t group = 0; group < frames; group += 8) {
      for (int channel = 0; channel < 2; ++channel) {
        for (std::size_t k = 0; k < 8; k += 2) {
          const auto code = [&](std::size_t f) { return (p[24 + f] >> (4 * channel)) & 0x0F; };
          data += static_cast<char>(code(group + k) | (code(group + k + 1) << 4));
        }
      }
    }
  }
  std::string wav = "RIFF";
  put(wav, static_cast<std::uint32_t>(4 + 28 + 12 + 8 + data.size()), 4);
  wav += "WAVEfmt ";
  put(wav, 20, 4);
  put(wav, 0x11, 2);
  put(wav, 2, 2);
  put(wav, rate, 4);
  put(wav, rate * block_align / samples_per_block, 4);
  put(wav, block_align, 2);
  put(wav, 4, 2);
  put(wav, 2, 2);
  put(wav, samples_per_block, 2);
  wav += "fact";
  put(wav, 4, 4);
  put(wav, static_cast<std::uint32_t>(samples_per_block * packets.size()), 4);
  wav += "data";
  put(wav, static_cast<std::uint32_t>(data.size()), 4);
  return wav + data;
}

TEST(ImaAdpcm, DecoderAgreesWithSoxSampleForSample) {
  const char* sox = "/usr/bin/sox";
  if (!std::filesystem::exists(sox)) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
      FAIL() << "sox is missing; scripts/setup installs it";
    }
    GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
  }
  Encoder enc(24000);
  Encoder::PacketBuffer out;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::int16_t> ours;
  for (std::size_t block = 0; block < 6; ++block) {
    const auto packet = enc.encode_frame(test_signal(1024, block * 1024), out).value();
    packets.emplace_back(packet.begin(), packet.end());
    const auto decoded = decode(packet);
    ours.insert(ours.end(), decoded.begin(), decoded.end());
  }

  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavo-adpcm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav_path = dir / "in.wav";
  const auto raw_path = dir / "out.raw";
  std::ofstream(wav_path, std::ios::binary) << wav_of(packets, 24000);
  tavo::test::ChildProcess child({sox, "-V1", wav_path.string(), "-t", "raw", "-e", "signed-integer",
                            "-b", "16", "-L", raw_path.string()});
  ASSERT_TRUE(child.started());
  const auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  std::ifstream in(raw_path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  std::vector<std::int16_t> theirs(raw.size() / 2);
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    theirs[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                          static_cast<std::uint8_t>(raw[2 * i + 1]) << 8);
  }
  // sox gives each block's header sample (the packet's starting predictors) first.
  const std::size_t per_block = 2 * 1025;
  ASSERT_EQ(theirs.size(), packets.size() * per_block);
  std::vector<std::int16_t> theirs_without_headers;
  for (std::size_t b = 0; b < packets.size(); ++b) {
    theirs_without_headers.insert(theirs_without_headers.end(), theirs.begin() + b * per_block + 2,
                                  theirs.begin() + (b + 1) * per_block);
  }
  ASSERT_EQ(theirs_without_headers.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i], theirs_without_headers[i]) << "sample " << i;
  }
}

}  // namespace
}  // namespace tavo::proto::wire
