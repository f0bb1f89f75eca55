/*
 * Compresses known pixels with libdeflate, wraps them in a VideoFrame and checks what
 * FrameInflater writes, returns or refuses. The expected size comes from the header's width,
 * height and codec, and the tests set the stream length and the caller's buffer against it. The
 * last test takes the longer path, from encoded packet through the decoder to the inflater.
 */
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/wire/frame_inflate.hpp"
#include "proto/wire/wire_test_support.hpp"

namespace tavo::proto::wire {
namespace {

using wire_test::error_text;

std::vector<std::uint8_t> zlib(const std::vector<std::uint8_t>& raw) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(6), libdeflate_free_compressor);
  // The bound is the worst case for this input size, so the compressor cannot run out of room. The
  // resize then cuts the buffer to the bytes really written, so that no padding follows the
  // stream.
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c.get(), raw.size()));
  out.resize(libdeflate_zlib_compress(c.get(), raw.data(), raw.size(), out.data(), out.size()));
  return out;
}

// Adding i / 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 1792 + 1, which is 1 after the cast. Output shifted by 256 bytes would therefore not match.
std::vector<std::uint8_t> pixels(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

VideoFrame frame(VideoFrameCodec codec, std::uint32_t w, std::uint32_t h,
                 const std::vector<std::uint8_t>& payload) {
  // The length is taken from the payload itself, so a refusal in these tests never stems from a
  // header that disagrees with its payload.
  VideoFrameHeader header{.codec = codec, .keyframe = true, .width = w, .height = h,
                          .payload_len = static_cast<std::uint32_t>(payload.size())};
  return VideoFrame{header, payload};
}

TEST(FrameInflate, InflatesExactlyOneFrameIntoTheCallersBuffer) {
  // One inflater serves the three codecs in turn, so state left over from one frame would show up
  // in the next.
  FrameInflater inflater;
  for (const auto codec : {VideoFrameCodec::ZlibRgba, VideoFrameCodec::ZlibRgb565,
                           VideoFrameCodec::ZlibRgb565Delta}) {
    SCOPED_TRACE(static_cast<int>(codec));
    const std::size_t bytes = 64 * 48 * zlib_bytes_per_pixel(codec);
    const auto raw = pixels(bytes);
    const auto payload = zlib(raw);
    // The buffer is larger than the frame on purpose: for ZlibRgba the result must be 64 * 48 * 4
    // = 12288 and not the buffer's size. The 0xEE filling makes a write past the end visible.
    std::vector<std::uint8_t> out(bytes + 100, 0xEE);
    EXPECT_EQ(inflater.inflate(frame(codec, 64, 48, payload), out).value(), bytes);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
    EXPECT_EQ(out[bytes], 0xEE);  // nothing past the frame
  }
}

TEST(FrameInflate, RefusesBombsShortStreamsAndOddSizes) {
  FrameInflater inflater;
  const auto bomb = zlib(std::vector<std::uint8_t>(16 << 20, 0));  // 16 MiB of zeros
  ASSERT_LT(bomb.size(), 20000u);
  // This buffer could hold the whole inflated stream, so the refusal has to come from the 2 * 2 *
  // 4 = 16 bytes that the header allows.
  std::vector<std::uint8_t> out(16 << 20);
  const std::string bad = "invalid TRP wire packet: ";
  struct Case {
    const char* name;
    VideoFrame frame;
    std::size_t out_size;
    std::string error;
  };
  // A valid stream of exactly one 2x2 RGBA frame. The 3x2 case needs 24 bytes and so finds it 8
  // short, while the other cases that use it must fail on their dimensions or buffer.
  const auto sixteen = zlib(pixels(16));
  const Case cases[] = {
      {"2x2 frame of a 16 MiB stream", frame(VideoFrameCodec::ZlibRgba, 2, 2, bomb), out.size(),
       bad + "zlib frame payload inflates to more than 16 bytes"},
      {"3x2 frame of 16 bytes", frame(VideoFrameCodec::ZlibRgba, 3, 2, sixteen), out.size(),
       bad + "zlib frame payload inflates to fewer than 24 bytes"},
      {"not zlib", frame(VideoFrameCodec::ZlibRgba, 2, 2, pixels(20)), out.size(),
       bad + "zlib frame payload is not a valid zlib stream"},
      {"empty payload", frame(VideoFrameCodec::ZlibRgba, 2, 2, {}), out.size(),
       bad + "zlib frame payload is not a valid zlib stream"},
      {"width 0", frame(VideoFrameCodec::ZlibRgba, 0, 2, sixteen), out.size(),
       bad + "frame size 0x2 outside 1x1..8192x8192"},
      {"height 8193", frame(VideoFrameCodec::ZlibRgb565, 1, 8193, sixteen), out.size(),
       bad + "frame size 1x8193 outside 1x1..8192x8192"},
      {"raw codec", frame(VideoFrameCodec::RawRgba, 2, 2, pixels(16)), out.size(),
       bad + "codec 1 carries no zlib pixels"},
      {"H.264", frame(VideoFrameCodec::H264AnnexB, 2, 2, pixels(16)), out.size(),
       bad + "codec 3 carries no zlib pixels"},
      {"buffer too small", frame(VideoFrameCodec::ZlibRgba, 2, 2, sixteen), 15,
       bad + "frame buffer of 15 bytes is smaller than the 16-byte frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Narrowing the span lets one allocation serve both the roomy cases and the 15-byte one. The
    // inflater is shared as well, so an earlier failure must not change a later message.
    EXPECT_EQ(error_text(inflater.inflate(c.frame, std::span(out).first(c.out_size))), c.error);
  }
  // The caller's limits bound the frame size; near-2^32 limits cannot overflow the size.
  EXPECT_EQ(error_text(inflated_frame_size(frame(VideoFrameCodec::ZlibRgba, 3, 2, {}).header,
                                           {.max_width = 2, .max_height = 2})),
            bad + "frame size 3x2 outside 1x1..2x2");
  // The limits are raised to the same values so that the dimension check passes and the
  // multiplication is reached. The pixel count, (2^32 - 1)^2, just fits in 64 bits, but four bytes
  // per pixel do not.
  const auto huge = inflated_frame_size(
      frame(VideoFrameCodec::ZlibRgba, 0xFFFFFFFF, 0xFFFFFFFF, {}).header,
      {.max_width = 0xFFFFFFFF, .max_height = 0xFFFFFFFF});
  EXPECT_EQ(error_text(huge), bad + "frame size overflows");
}

TEST(FrameInflate, WorksOnAPacketDecodedFromTheWire) {
  const auto raw = pixels(32 * 32 * 4);
  const auto payload = zlib(raw);
  // The packet is a 24-byte header followed directly by the payload.
  std::vector<std::uint8_t> packet(24 + payload.size());
  const VideoFrameHeader h{.codec = VideoFrameCodec::ZlibRgba, .keyframe = true, .width = 32,
                           .height = 32, .frame_seq = 5};
  ASSERT_TRUE(VideoFrameHeader::encode_with_payload(h, payload, packet));
  const auto decoded = VideoFrameHeader::decode_packet(packet).value();
  std::vector<std::uint8_t> out(raw.size());
  FrameInflater inflater;
  // Inflating through the moved-to object shows that the inflater's state survives a move.
  FrameInflater moved = std::move(inflater);
  ASSERT_TRUE(moved.inflate(decoded, out));
  EXPECT_EQ(out, raw);
}

}  // namespace
}  // namespace tavo::proto::wire
