#include "remote/video/video_qos.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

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

// The frame rate is the viewer's, under the preset's cap unless the viewer chose a
// dynamic frame rate, on every kind of link.
TEST(VideoQos, FrameRateTable) {
  struct Case {
    P preset;
    std::optional<bool> dynamic;
    std::uint32_t requested, expect;
  };
  const Case kCases[] = {
      {P::Auto, {}, 60, 60},        {P::Auto, {}, 0, 1},           {P::Auto, {}, 200, 144},
      {P::Balanced, {}, 120, 90},   {P::Smooth, {}, 60, 30},       {P::Low, {}, 60, 18},
      {P::UltraLow, {}, 60, 10},    {P::UltraLow, true, 60, 60},   {P::Smooth, false, 60, 60},
      {P::Original, {}, 144, 144},
  };
  for (const bool relay : {false, true})
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.preset) << " at " << c.requested << (relay ? " relayed" : ""));
      auto q = VideoQosController::new_for_link(relay, {}, t0);
      q.apply_quality_preset(c.preset, false, 0, false, 0);
      if (c.dynamic) q.set_dynamic_fps(*c.dynamic);
      EXPECT_EQ(q.effective_stream_fps(c.requested), c.expect);
    }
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
  EXPECT_EQ(q.effective_stream_fps(60), 30u);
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

TEST(VideoQos, AnAcknowledgementTakesItsFrameAndTheOnesBeforeIt) {
  auto q = VideoQosController::new_for_link(false, {}, t0);
  for (std::uint32_t s = 8; s <= 11; ++s) q.record_frame_enqueued(s, 1000, true, t0);
  q.record_frame_enqueued(12, 0, true, t0);      // nothing sent
  q.record_frame_enqueued(13, 1000, false, t0);  // owed no acknowledgement
  EXPECT_EQ(q.in_flight(), 4u);
  q.on_ack(Ack{10, 0, 0, 0, 0}, t0 + 40ms);
  EXPECT_EQ(q.in_flight(), 1u);  // 11
  q.on_ack(Ack{9, 0, 0, 0, 0}, t0 + 60ms);  // late: no longer in flight
  EXPECT_EQ(q.in_flight(), 1u);
  q.on_ack(Ack{0, 1, 0, 0, 0}, t0 + 70ms);  // a keyframe request starts afresh
  EXPECT_EQ(q.in_flight(), 0u);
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

// The link's rate is the session's one estimate: what the acknowledgements and the writes
// show of the link (late words, loss, slow writes, little received) moves neither the
// bitrate, the frame rate, the quality nor the tier the viewer is told of here.
TEST(VideoQos, WhatTheLinkShowsMovesNothingHere) {
  struct Case {
    const char* name;
    std::function<void(VideoQosController&)> show;
  };
  const auto frames_acked_after = [](std::chrono::milliseconds trip, std::uint16_t received_kbytes, std::uint8_t flags) {
    return [=](VideoQosController& q) {
      for (std::uint32_t s = 1; s <= 40; ++s) {
        const Time at = t0 + s * 200ms;
        q.record_frame_enqueued(s, 20'000, true, at);
        q.on_ack(Ack{s, flags, 10, received_kbytes, 30}, at + (s == 1 ? 10ms : trip));
      }
    };
  };
  const Case kCases[] = {
      {"acknowledgements half a second late", frames_acked_after(560ms, 0, 0)},
      {"a controller that receives 20 kB/s", frames_acked_after(560ms, 20, 0)},
      {"loss with key frame requests", frames_acked_after(30ms, 0, 0x03)},
      {"slow writes",
       [](VideoQosController& q) {
         for (int i = 0; i < 10; ++i) q.record_socket_flush(30'000, 150ms, t0 + i * 100ms);
       }},
  };
  for (const bool relay : {false, true})
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << (relay ? " relayed" : ""));
      auto q = VideoQosController::new_for_link(relay, {}, t0);
      const auto shown = [&] {
        const auto t = q.snapshot_telemetry(false);
        return std::tuple(q.target_bitrate(relay, false, false).bps, q.effective_stream_fps(60), q.h264_qp_bounds(),
                          t[9], t[8] & 0x02);
      };
      const auto before = shown();
      c.show(q);
      EXPECT_EQ(shown(), before);
    }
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
