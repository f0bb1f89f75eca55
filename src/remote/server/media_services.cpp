#include "remote/server/media_services.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "remote/video/frame_image.hpp"
#include "remote/video/stream_hub.hpp"
#include "remote/video/video_qos.hpp"

namespace tavo::remote::server {
namespace {

using Clock = std::chrono::steady_clock;
using server::FrameService;

std::uint16_t tenths_since(Clock::time_point t) {
  return static_cast<std::uint16_t>(
      std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count() / 100, 65535));
}


// The device as the hub sees it.
class BackendSource final : public video::StreamSource {
 public:
  explicit BackendSource(std::shared_ptr<FrameService> frames) : b_(std::move(frames)) {}
  std::optional<std::uint32_t> latest_frame_seq(std::string_view t) override { return b_->latest_frame_seq(t); }
  std::optional<video::CapturedFrame> latest_rgba_frame(std::string_view t) override {
    return b_->latest_rgba_frame(t);
  }
  std::shared_ptr<Notifier> frame_notify(std::string_view) override { return b_->frame_notify(); }
  std::optional<std::uint16_t> last_capture_tenths_ms(std::string_view t) override {
    const std::uint32_t v = b_->last_capture_tenths_ms(t);
    if (v == 0) return std::nullopt;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
  }
  void wake_capture(std::string_view t, std::uint32_t fps) override { b_->wake_capture(t, fps); }
  void request_h264_keyframe(std::string_view t) override { b_->request_h264_keyframe(t); }
  void set_h264_bitrate(std::string_view t, std::uint32_t v) override { b_->set_h264_bitrate(t, v); }
  void set_h264_fps(std::string_view t, std::uint32_t v) override { b_->set_h264_fps(t, v); }
  void set_h264_max_height(std::string_view t, std::uint32_t v) override { b_->set_h264_max_height(t, v); }
  void set_h264_quality_bounds(std::string_view t, std::uint8_t lo, std::uint8_t hi, float q) override {
    b_->set_h264_quality_bounds(t, lo, hi, q);
  }
  void set_preferred_stream_h264(std::string_view t, bool on) override { b_->set_preferred_stream_h264(t, on); }
  void set_preferred_stream_hevc(std::string_view t, bool on) override { b_->set_preferred_stream_hevc(t, on); }

 private:
  std::shared_ptr<FrameService> b_;
};

class HubAdapter final : public server::StreamHub {
 public:
  HubAdapter(std::shared_ptr<BackendSource> source, std::shared_ptr<video::SharedStreamHub> hub)
      : source_(std::move(source)), hub_(std::move(hub)) {}

  void sync_subscriber(std::string_view session, std::string_view target, const server::HubSubscriberSettings& s,
                       bool force) override {
    video::SharedSubscriberPrefs p;
    p.fps = s.fps;
    p.quality = s.quality;
    p.bitrate = s.bitrate_bps;
    p.max_height = s.max_height.value_or(0);
    p.qp_min = s.qp_bounds.first;
    p.qp_max = s.qp_bounds.second;
    p.idle = s.idle;
    p.wants_h264 = s.prefer_h264;
    p.wants_hevc = s.prefer_hevc;
    p.uses_shared_encoder = s.active;
    p.link_held = s.link_held;
    p.link_rate = s.link_rate;
    hub_->sync_subscriber(session, target, p, force);
  }
  std::optional<server::SharedVideoPacket> take_shared_frame(std::string_view session, std::string_view target,
                                                             std::uint32_t after) override {
    auto u = hub_->take_shared_frame(session, target, after);
    if (!u || !u->data) return std::nullopt;
    proto::wire::VideoFrameHeader h;
    h.codec = u->codec;
    h.keyframe = u->keyframe;
    h.width = u->width;
    h.height = u->height;
    h.frame_seq = u->out_seq;
    h.frame_aux = u->frame_tag;
    h.payload_len = static_cast<std::uint32_t>(u->data->size());
    return server::SharedVideoPacket{u->out_seq, u->data, proto::wire::VideoFrameHeader::encode(h)};
  }
  void mark_shared_frame_sent(std::string_view session, std::string_view target, std::uint32_t seq) override {
    hub_->mark_shared_frame_sent(session, target, seq);
  }
  void remove_session(std::string_view session) override { hub_->remove_session(session); }
  void reset_subscriber_for_resubscribe(std::string_view session, std::string_view target) override {
    hub_->reset_subscriber_for_resubscribe(session, target, 60);
  }
  bool is_sw_h264_failed(std::string_view target) override { return hub_->is_sw_h264_failed(target); }
  std::shared_ptr<Notifier> frame_ready() override { return hub_->frames_ready_shared(); }
  std::uint32_t last_published_seq() override { return hub_->last_out_seq(); }

 private:
  std::shared_ptr<BackendSource> source_;  // keeps the hub's backend alive while sessions use it
  std::shared_ptr<video::SharedStreamHub> hub_;
};

class QosAdapter final : public server::VideoQos {
 public:
  explicit QosAdapter(bool relayed, proto::records::DynamicNetworkProfile profile)
      : q_(video::VideoQosController::new_for_link(relayed, [profile] { return profile; })) {}

  void reset_for_link(bool relayed) override { q_.reset_for_link(relayed); }
  void apply_quality(const server::StreamQualityRequest& r) override {
    if (r.dynamic_fps) q_.set_dynamic_fps(*r.dynamic_fps);
    (void)q_.apply_quality_preset(r.preset, r.max_height_px.has_value(), r.max_height_px.value_or(0),
                                  r.bitrate_kbps.has_value(), r.bitrate_kbps.value_or(0));
  }
  std::uint32_t effective_stream_fps(std::uint32_t requested) override { return q_.effective_stream_fps(requested); }
  bool can_send(server::SteadyTime now, bool) override { return q_.can_send(now, false); }
  bool on_ack(const proto::wire::VideoFrameAck& ack, server::SteadyTime now) override {
    q_.on_ack(ack, now);
    return take_refresh();
  }
  void record_frame_enqueued(std::uint32_t seq, std::size_t bytes, server::SteadyTime now) override {
    q_.record_frame_enqueued(seq, bytes, true, now);
  }
  void record_socket_flush(std::uint32_t, std::size_t bytes, std::chrono::nanoseconds took,
                           server::SteadyTime now) override {
    q_.record_socket_flush(bytes, took, now);
  }
  void record_stage_timings(std::uint32_t capture, std::uint32_t encode) override {
    q_.record_stage_timings(static_cast<std::uint16_t>(std::min<std::uint32_t>(capture, 65535)),
                            static_cast<std::uint16_t>(std::min<std::uint32_t>(encode, 65535)));
  }
  void record_frame_size(std::uint32_t, std::uint32_t) override {}
  std::uint8_t fec_group_size() override { return q_.fec_group_size(); }
  bool poll_deferred_pli(server::SteadyTime now) override {
    q_.poll_deferred_pli(now);
    return take_refresh();
  }
  Bitrate target_bitrate(bool relayed, bool lan, bool hevc) override {
    return q_.target_bitrate(relayed, lan, hevc);
  }
  std::optional<Bitrate> chosen_bitrate(bool relayed, bool lan, bool hevc) override {
    if (q_.preset() == video::StreamQualityPreset::Auto && !q_.fixed_bitrate()) return std::nullopt;
    return q_.target_bitrate(relayed, lan, hevc);
  }
  std::optional<std::uint32_t> target_max_height(bool non_lan) override {
    const std::uint32_t h = q_.target_max_height(0, non_lan);
    if (h == 0) return std::nullopt;
    return h;
  }
  std::pair<std::uint8_t, std::uint8_t> h264_qp_bounds() override { return q_.h264_qp_bounds(); }
  float quality_factor() override { return q_.quality_ratio(); }
  proto::wire::QosPipelineTelemetry snapshot_telemetry(bool idle) override {
    const auto s = q_.snapshot_telemetry(idle);
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(s[at] | (s[at + 1] << 8)); };
    proto::wire::QosPipelineTelemetry t;
    t.capture_time = u16(0);
    t.encode_time = u16(2);
    t.pacer_time = u16(4);
    t.backlog_kib = u16(6);
    t.flags = s[8];
    t.quality_tier = s[9];
    t.fec_group = s[10];
    return t;
  }

 private:
  // The keyframe the controller owes: taken once by the session.
  bool take_refresh() {
    if (!q_.refresh_pending()) return false;
    q_.clear_refresh_pending();
    return true;
  }
  video::VideoQosController q_;
};

class LiveMediaServices final : public server::MediaServices {
 public:
  std::shared_ptr<server::StreamHub> hub_for(const std::shared_ptr<FrameService>& backend) override {
    if (!backend) return nullptr;
    std::shared_ptr<BackendSource> source;
    {
      std::lock_guard lock(mu_);
      std::erase_if(sources_, [](const auto& kv) { return kv.second.expired(); });
      auto& slot = sources_[backend.get()];
      source = slot.lock();
      if (!source) {
        source = std::make_shared<BackendSource>(backend);
        slot = source;
      }
    }
    return std::make_shared<HubAdapter>(source, hubs_.for_backend(source));
  }
  std::unique_ptr<server::VideoQos> new_qos(bool relayed, const proto::records::DynamicNetworkProfile& profile) override {
    return std::make_unique<QosAdapter>(relayed, profile);
  }
  Result<server::EncodeJobResult> encode_lan(FrameService& backend, std::string_view target, bool) override {
    const Clock::time_point start = Clock::now();
    server::EncodeJobResult r;
    auto f = backend.latest_rgba_frame(target);
    if (!f || !f->rgba) return r;
    r.capture_tenths_ms = tenths_since(start);
    const Clock::time_point encode_start = Clock::now();
    auto packet = video::encode_video_frame_packet(*f->rgba, f->width, f->height, f->seq, f->frame_tag, 0);
    r.encode_tenths_ms = tenths_since(encode_start);
    r.frame_seq = f->seq, r.width = f->width, r.height = f->height;
    if (!packet.empty()) r.packet = std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
    return r;
  }
  Result<server::EncodeJobResult> encode_wan(FrameService& backend, std::string_view target,
                                             std::optional<std::uint32_t> max_height, std::shared_ptr<const void> previous,
                                             bool force_keyframe) override {
    const Clock::time_point start = Clock::now();
    server::EncodeJobResult r;
    auto f = backend.latest_rgba_frame(target);
    if (!f || !f->rgba) return r;
    r.capture_tenths_ms = tenths_since(start);
    std::optional<video::Rgb565Frame> prev;
    if (previous && !force_keyframe) prev = *static_cast<const video::Rgb565Frame*>(previous.get());
    const Clock::time_point encode_start = Clock::now();
    video::WanPacket w = encode_wan_rgb565_packet_quantized(*f->rgba, f->width, f->height, f->seq, f->frame_tag,
                                                     max_height.value_or(0), 0, std::move(prev));
    r.encode_tenths_ms = tenths_since(encode_start);
    r.frame_seq = f->seq, r.width = w.width, r.height = w.height;
    r.unchanged = w.unchanged;
    if (!w.packet.empty()) r.packet = std::make_shared<const std::vector<std::uint8_t>>(std::move(w.packet));
    if (w.previous) r.keep_frame = std::make_shared<const video::Rgb565Frame>(std::move(*w.previous));
    return r;
  }

 private:
  std::mutex mu_;
  std::map<const FrameService*, std::weak_ptr<BackendSource>> sources_;
  video::StreamHubRegistry hubs_;
};

}  // namespace

std::shared_ptr<server::MediaServices> live_media_services() {
  static const auto services = std::make_shared<LiveMediaServices>();
  return services;
}

}  // namespace tavo::remote::server
