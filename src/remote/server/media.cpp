#include "remote/server/media.hpp"

#include <algorithm>
#include <vector>

#include "remote/h264_vt/frame_image.hpp"

namespace tavo::remote::server {
namespace {

using proto::wire::QosPipelineTelemetry;
using proto::wire::VideoFrameAck;

// Paces by the requested rate, never holds a frame back, asks for a key frame when the
// controller does, and reports what it measured.
class BasicVideoQos final : public VideoQos {
 public:
  explicit BasicVideoQos(proto::records::DynamicNetworkProfile profile) : profile_(std::move(profile)) {}

  void reset_for_link(bool) override { in_flight_ = 0; }
  void set_fps_cap(std::uint32_t requested) override { fps_cap_ = std::clamp<std::uint32_t>(requested, 1, 144); }
  std::uint32_t effective_stream_fps(std::uint32_t requested, bool) override {
    return std::clamp<std::uint32_t>(requested, 1, 144);
  }
  bool can_send(SteadyTime, bool) override { return true; }
  bool on_ack(const VideoFrameAck& ack, SteadyTime) override {
    return (ack.flags & VideoFrameAck::kFlagKeyframeRequest) != 0;
  }
  void record_frame_enqueued(std::uint32_t, std::size_t bytes, SteadyTime) override { in_flight_ += bytes; }
  void record_socket_flush(std::uint32_t, std::size_t bytes, std::chrono::nanoseconds took,
                           SteadyTime) override {
    in_flight_ -= std::min(in_flight_, bytes);
    pacer_ = smooth(pacer_, static_cast<std::uint32_t>(took.count() / 100'000));
  }
  void record_stage_timings(std::uint32_t capture, std::uint32_t encode) override {
    capture_ = smooth(capture_, capture);
    encode_ = smooth(encode_, encode);
  }
  void record_frame_size(std::uint32_t, std::uint32_t) override {}
  std::uint8_t fec_group_size() override { return 0; }
  bool poll_deferred_pli(SteadyTime) override { return false; }
  std::uint32_t target_h264_bitrate_bps(bool relayed, bool lan, bool) override {
    const std::uint32_t kbps = relayed ? profile_.relay_auto_bitrate_kbps
                               : lan   ? profile_.lan_auto_bitrate_kbps
                                       : profile_.wan_p2p_auto_bitrate_kbps;
    return std::min<std::uint64_t>(std::uint64_t{std::max<std::uint32_t>(kbps, 100)} * 1000, 60'000'000);
  }
  std::optional<std::uint32_t> target_max_height(bool non_lan) override {
    if (!non_lan || profile_.wan_max_height_px == 0) return std::nullopt;
    return std::clamp<std::uint32_t>(profile_.wan_max_height_px, 720, 2160);
  }
  std::pair<std::uint8_t, std::uint8_t> h264_qp_bounds() override { return {18, 40}; }
  float quality_factor() override { return 1.0F; }
  QosPipelineTelemetry snapshot_telemetry(bool idle) override {
    QosPipelineTelemetry t;
    t.flags = idle ? QosPipelineTelemetry::kFlagStill : 0;
    t.capture_time = static_cast<std::uint16_t>(std::min<std::uint32_t>(capture_, 65'535));
    t.encode_time = static_cast<std::uint16_t>(std::min<std::uint32_t>(encode_, 65'535));
    t.pacer_time = static_cast<std::uint16_t>(std::min<std::uint32_t>(pacer_, 65'535));
    t.backlog_kib = static_cast<std::uint16_t>(std::min<std::size_t>((in_flight_ + 1023) / 1024, 65'535));
    return t;
  }

 private:
  // New value weighted 3, old 7; an old value of 0 is simply replaced.
  static std::uint32_t smooth(std::uint32_t old_value, std::uint32_t v) {
    return old_value == 0 ? v : static_cast<std::uint32_t>((std::uint64_t{v} * 3 + std::uint64_t{old_value} * 7) / 10);
  }

  proto::records::DynamicNetworkProfile profile_;
  std::uint32_t fps_cap_ = 60;
  std::size_t in_flight_ = 0;
  std::uint32_t capture_ = 0, encode_ = 0, pacer_ = 0;
};

std::uint32_t tenths_since(SteadyTime t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - t).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(us / 100, 65'535));
}

// The newest frame, timed: none when nothing is captured or the frame is empty.
std::optional<RgbaFrame> take_frame(RemoteHostBackend& backend, std::string_view target, EncodeJobResult& r,
                                    SteadyTime started) {
  auto frame = backend.latest_rgba_frame(target);
  if (!frame || !frame->rgba || frame->rgba->empty()) return std::nullopt;
  r.frame_seq = frame->seq;
  r.width = frame->width;
  r.height = frame->height;
  r.capture_tenths_ms = tenths_since(started);
  return frame;
}

class BasicMediaServices final : public MediaServices {
 public:
  std::shared_ptr<StreamHub> hub_for(const SharedBackend&) override { return nullptr; }
  std::unique_ptr<VideoQos> new_qos(bool, const proto::records::DynamicNetworkProfile& profile) override {
    return std::make_unique<BasicVideoQos>(profile);
  }
  Result<EncodeJobResult> encode_lan(RemoteHostBackend& backend, std::string_view target, bool) override {
    const auto started = SteadyClock::now();
    EncodeJobResult r;
    auto frame = take_frame(backend, target, r, started);
    if (!frame) return r;
    const auto coded = SteadyClock::now();
    auto packet = h264_vt::encode_video_frame_packet(*frame->rgba, frame->width, frame->height, frame->seq,
                                                     frame->frame_tag, 0);
    r.encode_tenths_ms = tenths_since(coded);
    if (!packet.empty()) r.packet = std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
    return r;
  }
  Result<EncodeJobResult> encode_wan(RemoteHostBackend& backend, std::string_view target,
                                     std::optional<std::uint32_t> max_height, std::shared_ptr<const void> previous,
                                     bool force_keyframe) override {
    const auto started = SteadyClock::now();
    EncodeJobResult r;
    auto frame = take_frame(backend, target, r, started);
    if (!frame) return r;
    std::optional<h264_vt::Rgb565Frame> prev;
    if (previous && !force_keyframe) prev = *static_cast<const h264_vt::Rgb565Frame*>(previous.get());
    const auto coded = SteadyClock::now();
    auto wan = h264_vt::encode_wan_rgb565_packet_quantized(*frame->rgba, frame->width, frame->height, frame->seq,
                                                           frame->frame_tag, max_height.value_or(0), 0,
                                                           std::move(prev));
    r.encode_tenths_ms = tenths_since(coded);
    r.unchanged = wan.unchanged;
    if (wan.width != 0) {
      r.width = wan.width;
      r.height = wan.height;
    }
    if (wan.previous) r.keep_frame = std::make_shared<const h264_vt::Rgb565Frame>(std::move(*wan.previous));
    if (!wan.packet.empty()) r.packet = std::make_shared<const std::vector<std::uint8_t>>(std::move(wan.packet));
    return r;
  }
};

}  // namespace

std::shared_ptr<MediaServices> basic_media_services() {
  static const auto services = std::make_shared<BasicMediaServices>();
  return services;
}

SharedBytes raw_rgba_packet(const RgbaFrame& frame) {
  if (!frame.rgba || frame.rgba->empty()) return nullptr;
  auto packet = h264_vt::encode_raw_video_frame_packet(*frame.rgba, frame.width, frame.height, frame.seq,
                                                       frame.frame_tag);
  if (packet.empty()) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
}

}  // namespace tavo::remote::server
