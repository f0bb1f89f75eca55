/*
 * Checks how the store queues encoded units, which packet it picks for a reader at a given
 * sequence number, and when it asks the host for a key frame instead. Units go in through
 * store_h264, and encode_next_h264_packet returns either a packet or a request, depending on gaps,
 * on the clock and on what arrived before. Both clocks are fake and move only when a test moves
 * them, so waits are checked to the millisecond. Raw pictures, parameter sets and arrival
 * statistics go through the same store, while the NAL tests check the Annex B parsing on its own.
 */
#include "remote/frame_ws/frame_store.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

#include "proto/wire/le.hpp"
#include "remote/frame_ws/nal_units.hpp"

namespace tavo::remote::frame_ws {
namespace {

using namespace std::chrono_literals;
namespace le = proto::wire::le;
using Bytes = std::vector<std::uint8_t>;

// The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR) and 0x41 is 1 (another slice).
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9A, 0x02};

Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The steady clock drives gap waits and request limits, the wall clock the arrival statistics. The
// lambdas keep a pointer to this object, so it must stay in place as long as a store uses them.
struct FakeClock {
  SteadyTime mono = SteadyTime{} + 1h;
  std::int64_t wall = 1'700'000'000'000;
  FrameStoreClocks clocks() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

// The clock is declared before the store because the store's initialiser takes lambdas from it.
struct StoreFixture {
  FakeClock clock;
  LatestRemoteFrameStore store{clock.clocks()};

  // A unit by seq; keyframes carry SPS/PPS in band.
  void put(std::uint32_t seq, bool key = false) {
    EncodedH264Frame u;
    u.data = std::make_shared<const Bytes>(key ? annexb({kSps, kPps, kIdr}) : annexb({kSlice}));
    u.seq = seq;
    u.width = 64;
    u.height = 32;
    u.keyframe = key;
    store.store_h264(std::move(u));
  }
  void put_all(std::initializer_list<std::pair<std::uint32_t, bool>> units) {
    for (auto [s, k] : units) put(s, k);
  }
  // Sequence number at offset 12 of the packet header, or 0 for an empty packet; the tests
  // therefore never store a unit numbered 0.
  std::uint32_t seq_of(const Bytes& packet) { return packet.empty() ? 0 : le::u32(packet.data() + 12); }
};

TEST(NalUnits, SplitsAtBothStartCodesAndDropsTrailingZeros) {
  // The two 9s before the first start code are skipped. Of the four zeros before the second one,
  // two belong to the code and two are dropped from the end of unit 0x67. The two adjacent start
  // codes near the end enclose nothing, so three units come out and not four.
  const Bytes data = {9, 9, 0, 0, 1, 0x67, 1, 0, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0, 0, 1, 0x65};
  auto units = split_annexb(data);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 2}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65}));
  EXPECT_TRUE(split_annexb(Bytes{0, 0}).empty());
  EXPECT_TRUE(split_annexb(Bytes{1, 2, 3, 4}).empty());
}

TEST(NalUnits, ClassifiesH264AndHevc) {
  auto h = classify_access_unit(annexb({kSps, kPps, kIdr}), false);
  EXPECT_TRUE(h.sps && h.pps && h.has_picture && h.random_access);
  h = classify_access_unit(annexb({{0x06, 1}}), false);  // SEI only
  EXPECT_FALSE(h.has_picture);
  // HEVC: VPS 32, SPS 33, PPS 34, IDR_W_RADL 19, TRAIL_R 1, type 39 (SEI) ignored.
  auto v = classify_access_unit(annexb({{0x40, 1}, {0x42, 1}, {0x44, 1}, {0x26, 1}}), true);
  EXPECT_TRUE(v.vps && v.sps && v.pps && v.random_access);
  // In HEVC the type sits above the lowest bit of the first byte: 0x02 >> 1 is 1 and 0x4E >> 1 is
  // 39. The header takes two bytes, so a unit of one byte cannot be classified.
  v = classify_access_unit(annexb({{0x02, 1}, {0x4E, 1}}), true);
  EXPECT_TRUE(v.has_picture);
  EXPECT_FALSE(v.random_access);
  v = classify_access_unit(annexb({{0x26}}), true);  // one byte is too short for HEVC
  EXPECT_FALSE(v.has_picture);
}

TEST(FrameStore, BootstrapAndContinuationChoices) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::uint32_t, bool>> queued;
    // The last unit the reader got; 0 means it has none yet and must start at a key frame.
    std::uint32_t last_seq;
    std::uint32_t delivered;  // 0 = nothing
    bool keyframe_needed;
  };
  // A first start needs an unbroken run from the key frame on: 10, 11, 13 lacks 12, so a request
  // goes out and 10 is held back. A reader at 11 gets 12, unless a newer key frame such as 15 lets
  // it jump ahead. Position 500 lies beyond everything queued, so the reader starts afresh at key
  // frame 4.
  const Case kCases[] = {
      {"bootstrap at the keyframe", {{10, true}, {11, false}, {12, false}}, 0, 10, false},
      {"bootstrap over a gap asks", {{10, true}, {11, false}, {13, false}}, 0, 0, true},
      {"next in line", {{10, true}, {11, false}, {12, false}}, 11, 12, false},
      {"two behind a gap ask at once", {{10, true}, {13, false}, {14, false}}, 11, 0, true},
      {"newer keyframe wins", {{12, false}, {15, true}}, 11, 15, false},
      {"nothing newer", {{10, true}, {11, false}}, 11, 0, false},
      {"host restarted: treated as 0", {{4, true}, {5, false}}, 500, 4, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.put_all(c.queued);
    auto next = f.store.encode_next_h264_packet(c.last_seq);
    EXPECT_EQ(f.seq_of(next.packet), c.delivered);
    EXPECT_EQ(next.keyframe_needed, c.keyframe_needed);
    EXPECT_EQ(f.store.has_ready_h264_after(c.last_seq), c.delivered != 0);
  }
}

TEST(FrameStore, KeyframeRequestsAreRateLimitedPerPosition) {
  StoreFixture f;
  f.put_all({{10, true}, {11, false}, {13, false}});
  EXPECT_TRUE(f.store.encode_next_h264_packet(0).keyframe_needed);
  f.clock.mono += 100ms;
  EXPECT_FALSE(f.store.encode_next_h264_packet(0).keyframe_needed);
  // Now 180 ms after the granted request but only 80 ms after the refused one: a refusal does not
  // start the wait again.
  f.clock.mono += 80ms;
  EXPECT_TRUE(f.store.encode_next_h264_packet(0).keyframe_needed);
  // A new position asks at once.
  EXPECT_TRUE(f.store.check_pli_rate_limit(7));
  EXPECT_FALSE(f.store.check_pli_rate_limit(7));
}

TEST(FrameStore, SingleUnitBehindAGapWaitsTenMilliseconds) {
  StoreFixture f;
  f.put_all({{10, true}, {11, false}});
  ASSERT_EQ(f.seq_of(f.store.encode_next_h264_packet(0).packet), 10u);
  ASSERT_EQ(f.seq_of(f.store.encode_next_h264_packet(10).packet), 11u);
  f.put(13);
  EXPECT_FALSE(f.store.encode_next_h264_packet(11).keyframe_needed);
  f.clock.mono += 9ms;
  EXPECT_FALSE(f.store.encode_next_h264_packet(11).keyframe_needed);
  f.clock.mono += 1ms;
  auto next = f.store.encode_next_h264_packet(11);
  EXPECT_TRUE(next.keyframe_needed);
  // The reported position stays at 11, so the reader goes on asking for 12 until it or a key frame
  // arrives.
  EXPECT_EQ(next.seq, 11u);  // nothing is skipped
  // Reassembly still collecting 12: wait 35 ms.
  StoreFixture g;
  g.put_all({{10, true}, {11, false}, {13, false}});
  g.store.set_reasm_oldest_inflight_seq(12);
  // The clock moves before the first query, yet 35 ms in total are enough. The wait therefore
  // counts from the time the units were stored and not from the first time a reader met the gap.
  g.clock.mono += 34ms;
  EXPECT_FALSE(g.store.encode_next_h264_packet(11).keyframe_needed);
  g.clock.mono += 1ms;
  EXPECT_TRUE(g.store.encode_next_h264_packet(11).keyframe_needed);
  // Striped lanes reorder: wait 160 ms even with two units behind the gap.
  StoreFixture s;
  s.store.set_striped_tcp_mode(true);
  s.put_all({{10, true}, {11, false}, {13, false}, {14, false}});
  s.clock.mono += 159ms;
  EXPECT_FALSE(s.store.encode_next_h264_packet(11).keyframe_needed);
  s.clock.mono += 1ms;
  EXPECT_TRUE(s.store.encode_next_h264_packet(11).keyframe_needed);
}

TEST(FrameStore, KeyframeTrimsTheQueueOrRestartsIt) {
  StoreFixture f;
  f.put_all({{90, false}, {101, false}, {120, false}});
  f.put(100, true);
  // 100, 101, 120 remain.
  EXPECT_EQ(f.store.latest_seq(), 120u);
  // The late key frame removed only the older unit 90. A reader already at 100 goes on with 101,
  // and then stops at the gap before 120.
  EXPECT_EQ(f.seq_of(f.store.encode_next_h264_packet(100).packet), 101u);
  EXPECT_FALSE(f.store.has_ready_h264_after(101));

  StoreFixture r;
  r.put_all({{90, false}, {101, false}, {133, false}});
  // A queued unit too far ahead of an arriving key frame counts as belonging to an earlier stream.
  // 120 is 20 ahead of 100 and is kept, while 133 is 33 ahead, so the queue restarts with the key
  // frame alone and the epoch goes up.
  const auto epoch = r.store.stream_epoch();
  r.put(100, true);
  EXPECT_EQ(r.store.latest_seq(), 100u);
  EXPECT_EQ(r.store.stream_epoch(), epoch + 1);

  StoreFixture d;
  d.put_all({{1, true}, {2, false}});
  ASSERT_EQ(d.seq_of(d.store.encode_next_h264_packet(0).packet), 1u);
  d.put(140);
  d.put(100, true);
  // A restart also forgets what was delivered, here unit 1, since old positions mean nothing in
  // the new stream.
  EXPECT_EQ(d.store.last_delivered_h264_seq(), 0u);
}

TEST(FrameStore, LateDuplicateAndOverflowUnitsAreDropped) {
  StoreFixture f;
  f.put(50, true);
  // The counter moves when a unit is queued, so an unchanged value shows that both units were
  // dropped.
  const auto counter = f.store.subscribe_seq();
  f.put(40);       // older than the queued keyframe
  f.put(50);       // already queued
  EXPECT_EQ(f.store.subscribe_seq(), counter);
  EXPECT_EQ(f.seq_of(f.store.encode_next_h264_packet(0).packet), 50u);

  StoreFixture o;
  for (std::uint32_t s = 1; s <= 97; ++s) o.put(s, s == 1);
  // The 97th unit pushed the keyframe out: nothing to bootstrap from.
  EXPECT_TRUE(o.store.needs_bootstrap_keyframe());
  // Losing the key frame hurts only new readers; one already at 96 still gets the next unit in
  // line.
  EXPECT_EQ(o.seq_of(o.store.encode_next_h264_packet(96).packet), 97u);
}

TEST(FrameStore, KeyframesGetCachedParameterSets) {
  StoreFixture f;
  // The keyframe flag is false on purpose of the check below: the store has to find the IDR slice
  // in the bytes.
  EncodedH264Frame bare{std::make_shared<const Bytes>(annexb({kIdr})), 64, 32, 5, 0, false, false};
  f.store.store_h264(bare);  // nothing cached yet: queued unchanged
  auto first = f.store.encode_next_h264_packet(0);
  ASSERT_EQ(first.packet.size(), 20 + annexb({kIdr}).size());
  EXPECT_EQ(le::u32(first.packet.data() + 16), 1u);  // found to be a keyframe

  // A unit of parameter sets alone is not queued but fills the cache.
  const auto counter = f.store.subscribe_seq();
  f.store.store_h264({std::make_shared<const Bytes>(annexb({kSps, kPps})), 64, 32, 6, 0, false, false});
  EXPECT_EQ(f.store.subscribe_seq(), counter);
  bare.seq = 7;
  bare.data = std::make_shared<const Bytes>(Bytes{0, 0, 1, 0x65, 0x88, 0x84});  // 3-byte start code
  f.store.store_h264(bare);
  auto next = f.store.encode_next_h264_packet(5);
  // The cached SPS and PPS go in front with 4-byte start codes, 16 bytes in all, and the unit
  // follows unchanged with its own 3-byte code.
  Bytes expect = annexb({kSps, kPps});
  expect.insert(expect.end(), {0, 0, 1, 0x65, 0x88, 0x84});
  EXPECT_EQ(Bytes(next.packet.begin() + 20, next.packet.end()), expect);
  EXPECT_EQ(std::string(next.packet.begin(), next.packet.begin() + 4), "H264");
  EXPECT_EQ(le::u32(next.packet.data() + 4), 64u);
  EXPECT_EQ(le::u32(next.packet.data() + 8), 32u);
}

TEST(FrameStore, RgbaModeAndModeSwitches) {
  StoreFixture f;
  f.store.store(RemoteRgbaFrame{std::make_shared<const Bytes>(Bytes(2 * 2 * 4, 7)), 2, 2, 7, 0});
  EXPECT_FALSE(f.store.has_h264_frames());
  // The argument is the last picture the reader has, so 7 yields nothing new while 6 yields the
  // picture: a 12-byte header and 2 x 2 x 4 bytes of pixels.
  EXPECT_TRUE(f.store.encode_live_packet(7).empty());
  auto p = f.store.encode_live_packet(6);
  ASSERT_EQ(p.size(), 12u + 16);
  EXPECT_EQ(le::u32(p.data() + 8), 7u);
  EXPECT_TRUE(f.store.has_decodable_initial_frame());

  f.store.prepare_for_resubscribe(true);
  // has_h264_frames() tells the mode and not the content: it is true here although no unit is
  // queued. The switch also dropped the raw picture.
  EXPECT_TRUE(f.store.has_h264_frames());
  EXPECT_FALSE(f.store.latest());
  EXPECT_FALSE(f.store.has_decodable_initial_frame());
  f.put(3, true);
  f.store.clear_h264();
  EXPECT_FALSE(f.store.has_h264_frames());
}

TEST(FrameStore, NeedsBootstrapKeyframe) {
  StoreFixture f;
  EXPECT_TRUE(f.store.needs_bootstrap_keyframe());
  f.put(1, true);
  for (std::uint32_t s = 2; s <= 16; ++s) f.put(s);
  EXPECT_FALSE(f.store.needs_bootstrap_keyframe());  // 16 from the keyframe on
  // The key frame is still queued, but starting there now means replaying 17 units, one more than
  // the limit allows.
  f.put(17);
  EXPECT_TRUE(f.store.needs_bootstrap_keyframe());
}

TEST(FrameStore, ArrivalStatistics) {
  StoreFixture f;
  EXPECT_FALSE(f.store.frame_age_and_p95_interval_ms());
  f.store.record_arrival_now();
  f.clock.wall += 5;
  // The age is the wall time since the last arrival. With no interval measured yet, the 95th
  // percentile falls back to 33 ms.
  EXPECT_EQ(f.store.frame_age_and_p95_interval_ms(), (std::pair<std::uint64_t, std::uint64_t>{5, 33}));
  // 5 ms have already passed, so this puts the second arrival exactly 10,001 ms after the first.
  f.clock.wall += 10'001 - 5;
  f.store.record_arrival_now();  // 10,001 ms: not an interval
  EXPECT_EQ(f.store.frame_age_and_p95_interval_ms()->second, 33u);
  for (int i = 1; i <= 20; ++i) {
    f.clock.wall += i;
    f.store.record_arrival_now();
  }
  EXPECT_EQ(f.store.frame_age_and_p95_interval_ms()->second, 20u);  // index min(19, 19)
  f.store.reset_arrival();
  EXPECT_FALSE(f.store.frame_age_and_p95_interval_ms());
  // An arrival at a negative wall time is not recorded, so the statistics stay empty after the
  // reset.
  f.clock.wall = -1;
  f.store.record_arrival_now();
  EXPECT_FALSE(f.store.frame_age_and_p95_interval_ms());
}

}  // namespace
}  // namespace tavo::remote::frame_ws
