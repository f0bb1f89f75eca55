/*
 * Drives the receiving side of remote media: video packets go in, the newest picture lands in a
 * shared store, and an acknowledgement leaves through a fake link. That link records queued
 * messages and datagrams separately, so the tests can see the answer and the way it took.
 * Acknowledgement flags matter throughout: 0 means the picture was taken, 1 that it could not be
 * used. Arrival statistics and the audio queue are tested on their own at the end.
 */
#include "remote/frame_ws/client_media.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include "proto/wire/audio.hpp"
#include "remote/frame_ws/fake_link.hpp"
#include "remote/frame_ws/rx_stats.hpp"
#include "remote/video/frame_image.hpp"

namespace tavo::remote::frame_ws {
namespace {

using namespace std::chrono_literals;
using proto::wire::VideoFrameAck;
using proto::wire::VideoFrameCodec;
using proto::wire::VideoFrameHeader;
using testing::FakeLink;
using Bytes = std::vector<std::uint8_t>;

// The key flag comes last here so that it can default to false, while video_packet takes it
// second.
Bytes packet(VideoFrameCodec codec, std::uint32_t w, std::uint32_t h, std::uint32_t seq, const Bytes& payload,
             bool key = false) {
  return video::video_packet(codec, key, w, h, seq, 0, payload);
}

// compressBound gives the worst-case size, and compress2 then stores the real length in n. Without
// the resize, unused bytes would trail the compressed data.
Bytes zlib(const Bytes& raw) {
  uLongf n = compressBound(raw.size());
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

// store must stay declared before media: members are initialised in the order of declaration, and
// media takes the store.
struct Fixture {
  std::shared_ptr<LatestRemoteFrameStore> store = std::make_shared<LatestRemoteFrameStore>();
  ClientMedia media{store};
  FakeLink link;

  // Looks at queued messages only, not datagrams, and requires every one of them to be an
  // acknowledgement, since the decoded value is read unchecked.
  std::vector<VideoFrameAck> acks() {
    std::vector<VideoFrameAck> out;
    for (const auto& q : link.queued) out.push_back(*VideoFrameAck::decode(q));
    return out;
  }
};

TEST(Rgb565, ExpandsChannelsAndChecksLength) {
  // Pixels are little-endian: F8 00 is 0x00F8, with red 0, green 7 and blue 24. Channels widen by
  // repeating their top bits, so green becomes 28 and blue 192 + 6 = 198. The second argument is
  // the expected RGBA length, four bytes for one pixel.
  auto a = rgb565_to_rgba(Bytes{0xF8, 0x00}, 4);
  EXPECT_EQ(*a, (Bytes{0, 28, 198, 255}));
  auto b = rgb565_to_rgba(Bytes{0x00, 0xF8}, 4);
  EXPECT_EQ(*b, (Bytes{255, 0, 0, 255}));
  EXPECT_FALSE(rgb565_to_rgba(Bytes{0, 0}, 5));
}

TEST(Ingest, PictureCodesTable) {
  const Bytes rgba16(16, 0x5A);
  struct Case {
    const char* name;
    Bytes pkt;
    bool stored;
    std::optional<std::uint8_t> ack_flags;  // none: no answer
  };
  Bytes long_inflate(17, 1);
  // A 2 x 2 picture needs 16 bytes of RGBA. Raw data that is too short is dropped without an
  // answer and a surplus byte is ignored, but compressed data must inflate to exactly 16 or it is
  // answered with flags 1. The widest picture accepted is 8192.
  const Case kCases[] = {
      {"raw 15 bytes", packet(VideoFrameCodec::RawRgba, 2, 2, 1, Bytes(15, 1)), false, std::nullopt},
      {"raw 17 bytes uses 16", packet(VideoFrameCodec::RawRgba, 2, 2, 1, Bytes(17, 1)), true, 0},
      {"zlib exact", packet(VideoFrameCodec::ZlibRgba, 2, 2, 1, zlib(rgba16)), true, 0},
      {"zlib one too many", packet(VideoFrameCodec::ZlibRgba, 2, 2, 1, zlib(long_inflate)), false, 1},
      {"zlib short", packet(VideoFrameCodec::ZlibRgba, 2, 2, 1, zlib(Bytes(15, 1))), false, 1},
      {"zlib garbage", packet(VideoFrameCodec::ZlibRgba, 2, 2, 1, Bytes{1, 2, 3}), false, 1},
      {"delta without base", packet(VideoFrameCodec::ZlibRgb565Delta, 2, 2, 1, zlib(Bytes(8, 0))), false, 1},
      {"width 0", packet(VideoFrameCodec::RawRgba, 0, 2, 1, Bytes(16, 1)), false, std::nullopt},
      {"width 8193", packet(VideoFrameCodec::ZlibRgba, 8193, 1, 1, Bytes{1}), false, 1},
      {"8192 x 1", packet(VideoFrameCodec::ZlibRgba, 8192, 1, 1, zlib(Bytes(8192 * 4, 3))), true, 0},
      {"png is not decoded", packet(VideoFrameCodec::Png, 2, 2, 1, Bytes(16, 1)), false, std::nullopt},
      {"bad header", Bytes{0x10, 1, 2}, false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so that no earlier picture can serve as the base for the delta.
    Fixture f;
    f.media.ingest_inbound_video_packet(f.link, c.pkt);
    EXPECT_EQ(f.store->latest().has_value(), c.stored);
    auto acks = f.acks();
    ASSERT_EQ(acks.size(), c.ack_flags ? 1u : 0u);
    if (c.ack_flags) {
      EXPECT_EQ(acks[0].frame_seq, 1u);
      EXPECT_EQ(acks[0].flags, *c.ack_flags);
    }
  }
}

TEST(Ingest, Rgb565DeltaXorsOntoTheBase) {
  Fixture f;
  const Bytes base = {0x00, 0xF8, 0x1F, 0x00};  // red, blue
  const Bytes delta = {0x00, 0xF8, 0xE0, 0x07};  // -> black, cyan-ish
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::ZlibRgb565, 2, 1, 1, zlib(base), true));
  // The XOR runs on the RGB565 bytes before they are widened. Red 00 F8 with 00 F8 gives 00 00,
  // black; blue 1F 00 with E0 07 gives FF 07, which is 0x07FF, full green and blue.
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::ZlibRgb565Delta, 2, 1, 2, zlib(delta)));
  auto pic = f.store->latest();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->seq, 2u);
  EXPECT_EQ(*pic->rgba, (Bytes{0, 0, 0, 255, 0, 255, 255, 255}));
  // A delta of another size fails and is answered with flags 1.
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::ZlibRgb565Delta, 1, 2, 3, zlib(delta)));
  EXPECT_EQ(f.acks().back().flags, 1);
}

TEST(Ingest, PicturesBeyondTheTargetResolutionAreRefusedUnread) {
  Fixture f;
  f.media.set_picture_limit(std::pair{1080u, 2400u});
  // A 4096 x 4096 zlib picture would need 64 MiB: refused before inflating.
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::ZlibRgba, 4096, 4096, 1, Bytes{1}));
  EXPECT_FALSE(f.store->latest());
  EXPECT_EQ(f.acks().back().flags, 1);
  // Either orientation of the target fits.
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::RawRgba, 2400, 1, 2, Bytes(2400 * 4, 0)));
  EXPECT_TRUE(f.store->latest());
  // A target first known small (a placeholder before the first capture, a mode changed
  // afterwards) still shows pictures up to a 4K screen.
  f.media.set_picture_limit(std::pair{360u, 640u});
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::RawRgba, 3840, 2, 4, Bytes(3840 * 2 * 4, 0)));
  EXPECT_EQ(f.store->latest()->seq, 4u);
  // One pixel beyond 3840. The stored picture keeps seq 4, which shows that a refused picture does
  // not replace the last good one.
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::RawRgba, 3841, 1, 5, Bytes(3841 * 4, 0)));
  EXPECT_EQ(f.store->latest()->seq, 4u);
  // With no target known the limit is lifted, and a width of 4000 passes.
  f.media.set_picture_limit(std::nullopt);
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::RawRgba, 4000, 1, 6, Bytes(4000 * 4, 0)));
  EXPECT_EQ(f.store->latest()->seq, 6u);
}

TEST(Ingest, EncodedUnitsAckEveryOtherDeltaUntilTheFrontEndAcks) {
  Fixture f;
  // An Annex B start code followed by the header of a non-IDR slice. The same bytes also serve as
  // the key unit below, where only the packet's key flag differs.
  const Bytes slice = {0, 0, 0, 1, 0x41, 1};
  // Of these three deltas only number 2 is answered; the key unit 5 that follows is answered too.
  for (std::uint32_t seq : {1u, 2u, 3u}) f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::H264AnnexB, 8, 8, seq, slice));
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::H264AnnexB, 8, 8, 5, slice, true));
  auto acks = f.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].frame_seq, 2u);
  EXPECT_EQ(acks[1].frame_seq, 5u);
  ASSERT_TRUE(f.media.send_video_ack(f.link, VideoFrameAck{5, 0, 3, 0, 0}));
  // The 3 in the front end's acknowledgement comes back as 30: milliseconds turned into tenths.
  EXPECT_EQ(f.media.decode_tenths_ms(), 30);
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::H264AnnexB, 8, 8, 6, slice));
  EXPECT_EQ(f.acks().size(), 3u);  // only the front-end's
  EXPECT_TRUE(f.store->has_h264_frames());
}

TEST(Ingest, AcksPreferTheFastPathAndCarryPendingFlags) {
  Fixture f;
  // The link now accepts datagrams, so the acknowledgement must go out that way and must not be
  // queued a second time.
  f.link.udp_takes = true;
  f.media.add_pending_ack_flags(2);
  f.media.ingest_inbound_video_packet(f.link, packet(VideoFrameCodec::RawRgba, 1, 1, 4, Bytes(4, 0)));
  ASSERT_EQ(f.link.datagrams.size(), 1u);
  EXPECT_TRUE(f.link.queued.empty());
  auto ack = VideoFrameAck::decode(f.link.datagrams[0]);
  EXPECT_EQ(ack->flags, 2);
  // The pending flags went out with the acknowledgement above; a second use would report the same
  // event twice.
  EXPECT_EQ(f.media.enrich_ack({}).flags, 0);  // taken once
}

TEST(Ingest, FrontEndOperationsReportTheLink) {
  Fixture f;
  // The two states have separate errors, and a lost peer is reported even though the queue is
  // still open.
  f.link.connected = false;
  EXPECT_EQ(f.media.send_video_ack(f.link, {}).error(), "remote peer disconnected");
  EXPECT_EQ(f.media.request_keyframe_with_flags(f.link, 0).error(), "remote peer disconnected");
  f.link.connected = true;
  f.link.queue_open = false;
  EXPECT_EQ(f.media.send_video_ack(f.link, {}).error(), "remote send channel closed");
  f.link.queue_open = true;
  f.link.udp_takes = true;
  ASSERT_TRUE(f.media.request_keyframe_with_flags(f.link, 2));
  // Both ways, short form, seq 0 before anything was delivered.
  ASSERT_EQ(f.link.datagrams.size(), 1u);
  ASSERT_EQ(f.link.queued.size(), 1u);
  EXPECT_EQ(f.link.queued[0], f.link.datagrams[0]);
  // Flags 2 go in and the sixth byte reads 3, so the request adds the lowest bit to what the
  // caller passed.
  EXPECT_EQ(f.link.queued[0], (Bytes{0x11, 0, 0, 0, 0, 3, 0, 0}));
}

TEST(RxStats, JitterFollowsCalmIntervals) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ClientRxArrivalStats s(t0);
  for (auto ms : {0, 16, 36}) s.record(t0 + std::chrono::milliseconds(ms), 100);
  // The intervals are 16 and 20 ms. Their difference of 4 enters with weight 0.15, giving 0.6; the
  // next interval of 16 differs by 4 again, so 0.6 * 0.85 + 0.6 = 1.11.
  EXPECT_NEAR(s.jitter_ms(), 0.6, 1e-9);
  s.record(t0 + 52ms, 100);
  EXPECT_NEAR(s.jitter_ms(), 1.11, 1e-9);
  // A gap of 100 ms counts as a pause, not as jitter: the old value only decays by 0.85.
  s.record(t0 + 152ms, 100);
  EXPECT_NEAR(s.jitter_ms(), 1.11 * 0.85, 1e-9);
  // No rate is given yet at 152 ms; the first one appears with the record at 500 ms.
  EXPECT_EQ(s.rate_kbytes_per_sec(), 0);
  s.record(t0 + 500ms, 50'000);  // 50,500 bytes over 0.5 s
  EXPECT_EQ(s.rate_kbytes_per_sec(), 101);
}

Bytes audio(std::uint32_t seq) {
  proto::wire::AudioFrameHeader h;
  h.seq = seq;
  h.payload_len = 2;
  auto head = proto::wire::AudioFrameHeader::encode(h);
  Bytes out(head.begin(), head.end());
  // payload_len says 2, so a kept record is the 16-byte header plus 2 bytes, 18 in all.
  out.insert(out.end(), {7, 7, 9});  // one trailing byte is not kept
  return out;
}

TEST(Audio, QueueDropsDuplicatesAndOldestAndDrainsInWrapOrder) {
  Fixture f;
  f.media.ingest_inbound_audio_packet(audio(5));
  f.media.ingest_inbound_audio_packet(audio(5));
  auto [last, recs] = f.media.drain_audio_packets(0);
  EXPECT_EQ(last, 5u);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->size(), 18u);
  // Nineteen packets arrive and 18 come back, with 19 as the last number: a full queue gives up
  // old sound and keeps the new.
  for (std::uint32_t s = 1; s <= 19; ++s) f.media.ingest_inbound_audio_packet(audio(s));
  auto [last2, recs2] = f.media.drain_audio_packets(0);
  EXPECT_EQ(recs2.size(), 18u);
  EXPECT_EQ(last2, 19u);
  f.media.ingest_inbound_audio_packet(audio(2));
  f.media.ingest_inbound_audio_packet(audio(4294967290u));
  // Sequence numbers are compared across the wrap: 2 comes three after 4294967295, while
  // 4294967290 lies five before it and is left out. Packets from the previous drain do not return
  // either, so draining removes them.
  auto [last3, recs3] = f.media.drain_audio_packets(4294967295u);
  EXPECT_EQ(last3, 2u);
  EXPECT_EQ(recs3.size(), 1u);
  // Two bytes are too few for a header, so nothing is queued.
  f.media.ingest_inbound_audio_packet(Bytes{0x13, 0});
  EXPECT_TRUE(f.media.drain_audio_packets(0).second.empty());
}

}  // namespace
}  // namespace tavo::remote::frame_ws
