#include "remote/video/video_qos.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;
using P = StreamQualityPreset;
using Ack = proto::wire::VideoFrameAck;
using Time = VideoQosController::Time;
using Qp = std::pair<std::uint8_t, std::uint8_t>;

const Time t0 = Time{} + 1h;

VideoQosController::ProfileSource profile_with(std::uint32_t height, std::uint32_t lan_kbps = 20'000) {
  return [=] {
    proto::records::DynamicNetworkProfile p;
    p.wan_max_height_px = height;
    p.lan_auto_bitrate_kbps = lan_kbps;
    return p;
  };
}

TEST(VideoQos, NewLinksAndFpsCap) {
  auto direct = VideoQosController::new_for_link(false, {}, t0);
  EXPECT_EQ(direct.fps_target(), 60u);
  EXPECT_EQ(direct.quality_tier(), 0);
  EXPECT_TRUE(direct.refresh_pending());
  auto relay = VideoQosController::new_for_link(true, {}, t0);
  EXPECT_EQ(relay.fps_target(), 30u);
  EXPECT_EQ(relay.quality_tier(), 1);
  direct.set_fps_cap(0);
  EXPECT_EQ(direct.fps_cap(), 1u);
  direct.set_fps_cap(200);
  EXPECT_EQ(direct.fps_cap(), 144u);
  relay.set_fps_cap(30);
  relay.set_fps_cap(60);
  EXPECT_EQ(relay.fps_target(), 30u);
  relay.set_fps_cap(24);
  EXPECT_EQ(relay.fps_target(), 24u);
}

TEST(VideoQos, MaxHeightTable) {
  struct Case {
    P preset;
    std::uint32_t profile_height, requested;
    bool caps;
    std::uint32_t expect;
  };
  const Case kCases[] = {
      {P::Auto, 1080, 0, true, 1080},   {P::Ultra, 1080, 0, true, 1440}, {P::Auto, 1080, 4000, false, 2160},
      {P::Auto, 1080, 500, false, 720}, {P::Balanced, 0, 0, true, 1080}, {P::Original, 1080, 0, true, 0},
      {P::Smooth, 1440, 2160, true, 1440}, {P::Auto, 0, 0, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.preset));
    auto q = VideoQosController::new_for_link(false, profile_with(c.profile_height), t0);
    q.apply_quality_preset(c.preset, false, 0, false, 0);
    EXPECT_EQ(q.target_max_height(c.requested, c.caps), c.expect);
  }
}

TEST(VideoQos, BitrateTargetsAndQpBounds) {
  auto q = VideoQosController::new_for_link(false, profile_with(1080, 20'000), t0);
  EXPECT_EQ(q.target_bitrate(false, true, false), Bitrate{20'000'000});
  EXPECT_EQ(q.target_bitrate(false, true, true), Bitrate{16'000'000});
  EXPECT_TRUE(q.apply_quality_preset(P::Auto, false, 0, true, 5'000));
  EXPECT_EQ(q.target_bitrate(false, true, true), Bitrate{5'000'000});
  q.apply_quality_preset(P::Auto, false, 0, true, 4'294'968);
  EXPECT_EQ(q.target_bitrate(false, true, false), Bitrate{60'000'000});
  q.apply_quality_preset(P::Balanced, false, 0, false, 0);
  EXPECT_EQ(q.target_bitrate(true, true, false), Bitrate{8'000'000});  // relay takes the second value
  EXPECT_EQ(q.target_bitrate(false, true, false), Bitrate{12'000'000});
  q.apply_quality_preset(P::Original, false, 0, false, 0);
  EXPECT_EQ(q.target_bitrate(false, true, false), Bitrate{45'000'000});
  EXPECT_EQ(q.h264_qp_bounds(), Qp(10, 22));
  EXPECT_EQ(calc_h264_qp_bounds(1.0F), Qp(15, 37));
  EXPECT_EQ(calc_h264_qp_bounds(0.0F), Qp(29, 45));
  EXPECT_EQ(calc_h264_qp_bounds(2.0F), Qp(0, 30));
  EXPECT_EQ(calc_h264_qp_bounds(std::nanf("")), Qp(15, 37));
}

TEST(VideoQos, PresetChangesRaiseRefreshOnlyWhenSomethingChanged) {
  auto q = VideoQosController::new_for_link(false, {}, t0);
  q.apply_quality_preset(P::Smooth, true, 1080, false, 0);
  q.clear_refresh_pending();
  q.apply_quality_preset(P::Smooth, true, 1080, false, 0);
  EXPECT_FALSE(q.refresh_pending());
  q.apply_quality_preset(P::Smooth, true, 1440, false, 0);
  EXPECT_TRUE(q.refresh_pending());
  EXPECT_EQ(q.quality_tier(), 2);
  EXPECT_EQ(q.effective_stream_fps(60, false), 30u);
}

TEST(VideoQos, KeyframeRequestsAreSpacedAndBudgeted) {
  // A relay link: 6 Mbit/s, so the budget refills 262,500 bytes a second.
  auto q = VideoQosController::new_for_link(true, {}, t0);
  q.clear_refresh_pending();
  q.on_ack(Ack{5, 1, 0, 0, 0}, t0);
  EXPECT_TRUE(q.served_keyframe_pending());
  EXPECT_TRUE(q.refresh_pending());
  q.clear_refresh_pending();
  q.on_ack(Ack{6, 1, 0, 0, 0}, t0 + 100ms);
  EXPECT_TRUE(q.deferred_keyframe_request());
  EXPECT_FALSE(q.refresh_pending());
  // The served request's keyframe fills the budget.
  q.record_frame_enqueued(7, 500'000, true, t0 + 110ms);
  EXPECT_FALSE(q.served_keyframe_pending());
  EXPECT_NEAR(q.keyframe_budget_level(), 500'000, 1);
  // 300 ms later the level is still above the capacity: deferred and counted.
  q.on_ack(Ack{8, 1, 0, 0, 0}, t0 + 410ms);
  EXPECT_FALSE(q.refresh_pending());
  EXPECT_EQ(q.keyframe_budget_overflows(), 1u);
  // The newer request restarted the deferral: served once it is 400 ms old, budget or not.
  q.poll_deferred_pli(t0 + 700ms);
  EXPECT_FALSE(q.refresh_pending());
  q.poll_deferred_pli(t0 + 810ms);
  EXPECT_TRUE(q.refresh_pending());
}

TEST(VideoQos, AcknowledgementsMeasureRoundTripsAndLoss) {
  auto q = VideoQosController::new_for_link(false, {}, t0);
  EXPECT_TRUE(q.can_send(t0, false));
  for (std::uint32_t s = 8; s <= 11; ++s) q.record_frame_enqueued(s, 1000, true, t0);
  q.on_ack(Ack{10, 0, 10, 0, 0}, t0 + 40ms);
  EXPECT_EQ(q.in_flight(), 1u);  // 11
  EXPECT_EQ(q.lost(), 2u);       // 8 and 9
  EXPECT_EQ(q.min_rtt_ms(), 40.0);
  EXPECT_EQ(q.queue_delay_ms(), 25.0);
  q.on_ack(Ack{9, 0, 0, 0, 0}, t0 + 60ms);  // a late ack of a lost frame still yields an RTT
  EXPECT_EQ(q.lost(), 1u);
  EXPECT_EQ(q.min_rtt_ms(), 40.0);
}

TEST(VideoQos, FecFollowsCalmAcknowledgements) {
  auto q = VideoQosController::new_for_link(false, {}, t0);
  q.on_ack(Ack{0, 1, 0, 0, 0}, t0);  // a keyframe request switches FEC on, group 4
  EXPECT_EQ(q.fec_group_size(), 4);
  Time t = t0 + 1s;
  std::uint32_t seq = 100;
  auto calm = [&](int n) {
    for (int i = 0; i < n; ++i) {
      q.record_frame_enqueued(++seq, 1000, true, t);
      t += 5ms;
      q.on_ack(Ack{seq, 0, 0, 0, 0}, t);
    }
  };
  calm(28);
  EXPECT_EQ(q.fec_group_size(), 6);
  calm(28);
  EXPECT_EQ(q.fec_group_size(), 0);
}

TEST(VideoQos, CongestionCutsTheAutoQualityAndSevereCongestionHalvesIt) {
  // One calm frame sets the minimum round trip (10 ms); the next one's round trip makes the
  // queueing delay: the mean of the last two above the minimum, plus 25 ms.
  struct Case {
    int rtt_ms;
    float scale;
  } cases[] = {
      {100, 1.0F},  // 70 ms: calm
      {250, 1.0F},  // 145 ms: busy, not congested
      {260, 0.8F},  // 150 ms: congested
      {558, 0.8F},  // 299 ms
      {560, 0.5F},  // 300 ms: very congested
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt_ms);
    auto q = VideoQosController::new_for_link(false, {}, t0);
    q.record_frame_enqueued(1, 1000, true, t0);
    q.on_ack(Ack{1, 0, 0, 0, 0}, t0 + 10ms);
    q.record_frame_enqueued(2, 1000, true, t0 + 20ms);
    q.on_ack(Ack{2, 0, 0, 0, 0}, t0 + 20ms + std::chrono::milliseconds(c.rtt_ms));
    EXPECT_FLOAT_EQ(q.quality_scale(), c.scale);
  }
}

// Where the host reads its own queue, that queue is what the control reads: an
// acknowledgement 560 ms late (a round trip, a way back behind an upload) cuts nothing and
// holds no frame back while the host's queue is short; a long queue of the host's cuts.
TEST(VideoQos, TheHostsOwnQueueDecidesWhereItIsKnown) {
  struct Case {
    std::chrono::milliseconds host_queue;
    float scale;
  } cases[] = {{0ms, 1.0F}, {100ms, 1.0F}, {300ms, 0.5F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_queue.count());
    auto q = VideoQosController::new_for_link(false, {}, t0);
    q.clear_refresh_pending();
    q.set_host_queue(c.host_queue);
    q.record_frame_enqueued(1, 1000, true, t0);
    q.on_ack(Ack{1, 0, 0, 0, 0}, t0 + 10ms);
    for (std::uint32_t s = 2; s <= 8; ++s) q.record_frame_enqueued(s, 1000, true, t0 + 20ms);
    q.on_ack(Ack{2, 0, 0, 0, 0}, t0 + 580ms);
    EXPECT_FLOAT_EQ(q.quality_scale(), c.scale);
    EXPECT_TRUE(q.can_send(t0 + 580ms, false));  // six in flight: the host's queue paces them
  }
}

TEST(VideoQos, SlowSocketWritesStepTheTierDown) {
  auto q = VideoQosController::new_for_link(false, {}, t0);
  q.record_socket_flush(30'000, 60ms, t0);  // 4 Mbit/s in 60 ms: slow and short
  EXPECT_EQ(q.quality_tier(), 0);
  q.record_socket_flush(30'000, 60ms, t0 + 100ms);
  EXPECT_EQ(q.quality_tier(), 1);
  EXPECT_LT(q.quality_scale(), 1.0F);
  EXPECT_EQ(q.fec_group_size(), 6);
}

TEST(VideoQos, PacingGateAfterAcknowledgements) {
  auto q = VideoQosController::new_for_link(false, {}, t0);
  q.clear_refresh_pending();
  for (std::uint32_t s = 1; s <= 6; ++s) q.record_frame_enqueued(s, 1000, true, t0);
  EXPECT_TRUE(q.can_send(t0, false));  // no acknowledgement yet
  q.on_ack(Ack{1, 0, 0, 0, 0}, t0 + 10ms);
  EXPECT_FALSE(q.can_send(t0 + 10ms, false));  // 5 in flight, tier 0 allows fewer than 5
  EXPECT_TRUE(q.can_send(t0 + 10ms, true));
  EXPECT_TRUE(q.can_send(t0 + 2201ms, false));  // a lost acknowledgement cannot block for good
}

}  // namespace
}  // namespace tavo::remote::video
