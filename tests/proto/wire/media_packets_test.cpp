#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/wire/audio.hpp"
#include "proto/wire/cursor.hpp"
#include "proto/wire/qos.hpp"
#include "proto/wire/video.hpp"
#include "proto/wire/wire_test_support.hpp"

namespace tavo::proto::wire {
namespace {

using wire_test::compact;
using wire_test::error_text;
using wire_test::hex_of;
using wire_test::packet_of;
using wire_test::with;

// Every fixed layout, field by field (little-endian), and each decodes back to its value.
TEST(MediaPackets, EncodeToTheDocumentedLayoutsAndBack) {
  const VideoFrameHeader video{.codec = VideoFrameCodec::H264AnnexB, .keyframe = true,
                               .aux_flag = false, .reserved = 0x0201, .frame_aux = 0x0403,
                               .width = 1920, .height = 1080, .frame_seq = 0x0A0B0C0D,
                               .payload_len = 0};
  EXPECT_EQ(hex_of(VideoFrameHeader::encode(video)),
            compact("10 03 01 00 0102 0304 80070000 38040000 0d0c0b0a 00000000"));
  EXPECT_EQ(VideoFrameHeader::decode_packet(VideoFrameHeader::encode(video))->header, video);

  const VideoFrameAck ack{.frame_seq = 0x01020304, .flags = 3, .render_delay_ms = 0x0506,
                          .recv_kbytes_per_sec = 0x0708, .jitter_ms = 0x090A};
  EXPECT_EQ(hex_of(VideoFrameAck::encode(ack)), compact("11 04030201 03 0605"));
  EXPECT_EQ(hex_of(VideoFrameAck::encode_ext(ack)), compact("11 04030201 03 0605 0807 0a09"));
  EXPECT_EQ(VideoFrameAck::decode(VideoFrameAck::encode_ext(ack)).value(), ack);

  const QosPipelineTelemetry qos{.flags = 5, .quality_tier = 2, .fec_group = 3,
                                 .capture_time = 0x0102, .encode_time = 0x0304,
                                 .pacer_time = 0x0506, .backlog_kib = 0xFFFF};
  EXPECT_EQ(hex_of(QosPipelineTelemetry::encode(qos)),
            compact("12 05 02 03 0201 0403 0605 ffff"));
  EXPECT_EQ(QosPipelineTelemetry::decode(QosPipelineTelemetry::encode(qos)).value(), qos);

  const AudioFrameHeader audio{.codec = 1, .channels = 2, .reserved = 0, .sample_rate = 48000,
                               .seq = 9, .samples = 480, .payload_len = 0};
  EXPECT_EQ(hex_of(AudioFrameHeader::encode(audio)),
            compact("13 01 02 00 80bb0000 09000000 e001 0000"));
  EXPECT_EQ(AudioFrameHeader::decode(AudioFrameHeader::encode(audio)).value(), audio);

  const CursorShapeSync cursor{.kind = CursorShapeKind::NwseResize, .visible = true,
                               .shape_tag = 0xDEADBEEF};
  EXPECT_EQ(hex_of(CursorShapeSync::encode(cursor)), compact("08 08 01 efbeadde"));
  EXPECT_EQ(CursorShapeSync::decode(CursorShapeSync::encode(cursor)).value(), cursor);
}

// A video packet of codec `codec` announcing `payload_len` bytes, followed by `after` bytes.
std::vector<std::uint8_t> video(std::uint8_t codec, std::uint32_t payload_len, std::size_t after) {
  return with(with(packet_of(0x10, 24 + after), 1, codec), 20, payload_len, 4);
}

// An audio header announcing `payload_len` bytes, followed by `after` bytes.
std::vector<std::uint8_t> audio(std::uint16_t payload_len, std::size_t after) {
  return with(packet_of(0x13, 16 + after), 14, payload_len, 2);
}

std::string video_error(const std::vector<std::uint8_t>& p) {
  return error_text(VideoFrameHeader::decode_packet(p));
}
std::string ack_error(const std::vector<std::uint8_t>& p) {
  return error_text(VideoFrameAck::decode(p));
}
std::string qos_error(const std::vector<std::uint8_t>& p) {
  return error_text(QosPipelineTelemetry::decode(p));
}
std::string audio_error(const std::vector<std::uint8_t>& p) {
  return error_text(AudioFrameHeader::decode(p));
}
std::string cursor_error(const std::vector<std::uint8_t>& p) {
  return error_text(CursorShapeSync::decode(p));
}

TEST(MediaPackets, DecodersCheckTypeLengthCodecAndPayload) {
  const wire_test::DecodeCase cases[] = {
      {"video: 23 bytes", video_error, packet_of(0x10, 23), "invalid video frame header"},
      {"video: wrong type", video_error, with(video(1, 0, 0), 0, 0x11), "invalid video frame header"},
      {"video: 24 bytes, empty payload", video_error, video(1, 0, 0), ""},
      {"video: codec 0 before the short payload", video_error, video(0, 100, 0), "unknown codec 0"},
      {"video: codec 8", video_error, video(8, 0, 0), "unknown codec 8"},
      {"video: codec 7", video_error, video(7, 0, 0), ""},
      {"video: 110 bytes for 100", video_error, video(2, 100, 110), ""},
      {"video: 90 bytes for 100", video_error, video(2, 100, 90), "truncated video frame payload"},
      {"video: 4 GiB announced", video_error, video(2, 0xFFFFFFFF, 8), "truncated video frame payload"},
      {"ack: 7 bytes", ack_error, packet_of(0x11, 7), "invalid video frame ack packet"},
      {"ack: 8 bytes", ack_error, packet_of(0x11, 8), ""},
      {"ack: wrong type", ack_error, packet_of(0x12, 8), "invalid video frame ack packet"},
      {"qos: 11 bytes", qos_error, packet_of(0x12, 11), "invalid QoS pipeline telemetry packet"},
      {"qos: wrong type", qos_error, packet_of(0x11, 12), "invalid QoS pipeline telemetry packet"},
      {"qos: 12 bytes", qos_error, packet_of(0x12, 12), ""},
      {"audio: 15 bytes", audio_error, packet_of(0x13, 15), "invalid OP_AUDIO_FRAME header"},
      {"audio: wrong type", audio_error, with(audio(0, 0), 0, 0x12), "invalid OP_AUDIO_FRAME header"},
      {"audio: 319 bytes for 320", audio_error, audio(320, 319), "truncated OP_AUDIO_FRAME payload"},
      {"audio: 320 bytes, codec 7", audio_error, audio(320, 320), ""},
      {"cursor: 6 bytes", cursor_error, packet_of(0x08, 6), "invalid cursor shape sync packet"},
      {"cursor: wrong type", cursor_error, packet_of(0x09, 7), "invalid cursor shape sync packet"},
      {"empty packet", cursor_error, {}, "invalid cursor shape sync packet"},
  };
  wire_test::expect_decodes(cases);
}

TEST(MediaPackets, VideoPayloadIsAViewOfExactlyPayloadLenBytes) {
  const auto p = video(2, 100, 110);
  const auto frame = VideoFrameHeader::decode_packet(p).value();
  EXPECT_EQ(frame.payload.data(), p.data() + 24);
  EXPECT_EQ(frame.payload.size(), 100u);
}

TEST(MediaPackets, VideoFlagsAndPayloadLengthComeFromTheRightPlace) {
  // Flags 0xFF read as both flags; the reserved byte 3 is skipped.
  const auto frame = VideoFrameHeader::decode_packet(with(with(video(1, 0, 0), 2, 0xFF), 3, 0x55));
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->header.keyframe);
  EXPECT_TRUE(frame->header.aux_flag);

  // Encoding writes only the two known flag bits, byte 3 as 0, and the real payload length.
  VideoFrameHeader h = frame->header;
  h.payload_len = 5;
  const std::array<std::uint8_t, 9> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::array<std::uint8_t, 40> out{};
  ASSERT_EQ(VideoFrameHeader::encode_with_payload(h, payload, out).value(), 33u);
  EXPECT_EQ(out[2], 0x03);
  EXPECT_EQ(out[3], 0x00);
  const auto back = VideoFrameHeader::decode_packet(std::span(out).first(33)).value();
  EXPECT_EQ(back.header.payload_len, 9u);
  EXPECT_TRUE(std::equal(back.payload.begin(), back.payload.end(), payload.begin()));

  // A buffer one byte short is refused and left untouched.
  std::array<std::uint8_t, 32> small{};
  EXPECT_FALSE(VideoFrameHeader::encode_with_payload(h, payload, small));
  EXPECT_EQ(small, (std::array<std::uint8_t, 32>{}));
}

TEST(MediaPackets, AckFormsFollowTheExtendedFields) {
  // 8 to 11 bytes read the short form; 12 and more read the extended fields.
  for (std::size_t n = 8; n <= 13; ++n) {
    SCOPED_TRACE(n);
    const auto ack = VideoFrameAck::decode(packet_of(0x11, n)).value();
    EXPECT_EQ(ack.frame_seq, 0x04030201u);
    EXPECT_EQ(ack.recv_kbytes_per_sec, n >= 12 ? 0x0908 : 0);
    EXPECT_EQ(ack.jitter_ms, n >= 12 ? 0x0B0A : 0);
  }
  struct Case {
    std::uint16_t rate;
    std::uint16_t jitter;
    std::size_t size;
  };
  for (const Case c : {Case{0, 0, 8}, Case{0, 1, 12}, Case{1, 0, 12}}) {
    std::array<std::uint8_t, 12> out{};
    const VideoFrameAck ack{.frame_seq = 7, .recv_kbytes_per_sec = c.rate, .jitter_ms = c.jitter};
    const std::size_t n = VideoFrameAck::encode_auto(ack, out);
    EXPECT_EQ(n, c.size);
    EXPECT_EQ(VideoFrameAck::decode(std::span(out).first(n)).value(), ack);
  }
}

TEST(MediaPackets, CursorKindsBeyondTheTableReadAsDefault) {
  for (int kind : {14, 200, 255}) {
    const auto sync = CursorShapeSync::decode(with(packet_of(0x08, 7), 1, kind)).value();
    EXPECT_EQ(sync.kind, CursorShapeKind::Default) << kind;
  }
  const auto visible = CursorShapeSync::decode(with(with(packet_of(0x08, 7), 1, 13), 2, 0x80));
  EXPECT_EQ(visible->kind, CursorShapeKind::Invisible);
  EXPECT_TRUE(visible->visible);
  EXPECT_EQ(cursor_css_name(CursorShapeKind::NeswResize), "nesw-resize");
  EXPECT_EQ(cursor_css_name(CursorShapeKind::Hidden), "none");
  EXPECT_EQ(cursor_css_name(CursorShapeKind::Invisible), "none");
}

TEST(MediaPackets, VideoCodecJsonNames) {
  EXPECT_EQ(json::read_json<VideoFrameCodec>(R"("ZlibRgb565Delta")").value(),
            VideoFrameCodec::ZlibRgb565Delta);
  EXPECT_EQ(static_cast<int>(VideoFrameCodec::ZlibRgb565Delta), 7);
  EXPECT_EQ(json::read_json<VideoFrameCodec>(R"("rawrgba")").error(),
            "unknown variant `rawrgba`, expected one of `RawRgba`, `ZlibRgba`, `H264AnnexB`, "
            "`HevcAnnexB`, `Png`, `ZlibRgb565`, `ZlibRgb565Delta` at line 1 column 9");
  std::string text;
  json::write_value_text(text, VideoFrameCodec::H264AnnexB);
  EXPECT_EQ(text, R"("H264AnnexB")");
}

}  // namespace
}  // namespace tavo::proto::wire
