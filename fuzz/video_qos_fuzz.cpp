// The host's video quality control under what a controller (or the link) can make it see:
// hostile acknowledgements (either size, any flags, sequence numbers and rates), frames
// enqueued and flushed with any sizes and durations, presets with any heights and bit
// rates, dynamic frame rates, stage timings and time moving by any step.
// Checks: nothing crashes and the numbers a session streams with stay in their ranges
// (frame rate 1..144, bit rate within the encoder's limits, QP bounds ordered within
// 0..51, bounded bookkeeping).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "remote/video/video_qos.hpp"

using namespace tavo::remote::video;
using tavo::proto::wire::VideoFrameAck;

namespace {

struct Reader {
  std::span<const std::uint8_t> in;
  std::uint8_t u8() {
    if (in.empty()) return 0;
    const std::uint8_t v = in[0];
    in = in.subspan(1);
    return v;
  }
  std::uint32_t u32() { return u8() | (u8() << 8) | (u8() << 16) | (std::uint32_t{u8()} << 24); }
};

void check(const VideoQosController& q) {
  for (std::uint32_t requested : {0u, 1u, 60u, 1000u}) {
    const auto fps = q.effective_stream_fps(requested);
    if (fps < 1 || fps > 144) std::abort();
  }
  for (bool relay : {false, true})
    for (bool lan : {false, true})
      for (bool hevc : {false, true}) {
        const auto target = q.target_bitrate(relay, lan, hevc);
        if (target.bps < 100'000 || target.bps > 60'000'000) std::abort();
      }
  const auto [lo, hi] = q.h264_qp_bounds();
  if (lo > hi || hi > 51) std::abort();
  if (!std::isfinite(q.quality_ratio()) || q.quality_ratio() <= 0 || q.quality_ratio() > 2.5F) std::abort();
  if (q.in_flight() > 64 || !std::isfinite(q.keyframe_budget_level())) std::abort();
  (void)q.snapshot_telemetry(true);
  (void)q.target_max_height(0, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{{data, size}};
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto q = VideoQosController::new_for_link((r.u8() & 1) != 0, {}, now);
  while (!r.in.empty()) {
    switch (r.u8() % 10) {
      case 0: {  // an acknowledgement as the wire carries it
        const std::size_t n = (r.u8() & 1) ? VideoFrameAck::kExtendedSize : VideoFrameAck::kShortSize;
        const auto bytes = r.in.first(std::min(n, r.in.size()));
        r.in = r.in.subspan(bytes.size());
        if (auto ack = VideoFrameAck::decode(bytes)) q.on_ack(*ack, now);
        break;
      }
      case 1: q.record_frame_enqueued(r.u32(), r.u32(), (r.u8() & 1) != 0, now); break;
      case 2: q.record_socket_flush(r.u32(), std::chrono::microseconds(static_cast<std::int32_t>(r.u32())), now); break;
      case 3: now += std::chrono::microseconds(r.u32() % 5'000'000); break;
      case 4: {
        const auto preset = static_cast<StreamQualityPreset>(r.u8() % 7);
        (void)q.apply_quality_preset(preset, (r.u8() & 1) != 0, r.u32(), (r.u8() & 1) != 0, r.u32());
        break;
      }
      case 5: q.reset_for_link((r.u8() & 1) != 0, now); break;
      case 6: q.record_stage_timings(static_cast<std::uint16_t>(r.u32()), static_cast<std::uint16_t>(r.u32())); break;
      case 7: q.poll_deferred_pli(now); break;
      case 8: (void)q.can_send(now, (r.u8() & 1) != 0); break;
      case 9: q.set_dynamic_fps((r.u8() & 1) != 0); break;
    }
    check(q);
  }
  return 0;
}
