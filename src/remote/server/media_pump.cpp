#include "remote/server/media_pump.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.hpp"
#include "remote/frame_ws/nal_units.hpp"
#include "remote/video/encoder.hpp"
#include "remote/server/media_services.hpp"

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
using proto::wire::VideoFrameAck;
using proto::wire::VideoFrameHeader;

constexpr auto kIdleAfter = 900ms;
constexpr auto kRecentInput = 320ms;
constexpr auto kTelemetryEvery = 800ms;
constexpr int kFramesPerPass = 4;
constexpr auto kEscalationWindow = 5s;
constexpr auto kEscalationSpacing = 320ms;
// The connection's drain is read this often while frames flow, and at most this often
// while the link holds a frame back.
constexpr auto kProbeEvery = 10ms;
constexpr auto kProbeWhileHeld = 1ms;

std::chrono::milliseconds pause_for_level(std::uint8_t level) {
  if (level <= 1) return 12s;
  if (level == 2) return 35s;
  return 90s;
}

SharedBytes native_packet(const EncodedVideoFrame& f) {
  if (!f.bytes || f.bytes->empty()) return nullptr;
  auto packet = std::make_shared<std::vector<std::uint8_t>>(VideoFrameHeader::kSize + f.bytes->size());
  if (!VideoFrameHeader::encode_with_payload(f.header, *f.bytes, *packet)) return nullptr;
  return packet;
}

}  // namespace

struct MediaPump::JobSlot {
  std::uint64_t generation = 0;              // touched on the strand only
  std::optional<Result<EncodeJobResult>> result;
  std::uint64_t result_generation = 0;
};

MediaPump::MediaPump(MediaPumpLinks links)
    : links_(std::move(links)), job_(std::make_shared<JobSlot>()) {
  if (!links_.services) links_.services = server::live_media_services();
  hub_ = links_.services->hub_for(links_.frames);
  qos_ = links_.services->new_qos(links_.relayed, links_.profile());
  const auto now = SteadyClock::now();
  next_frame_at_ = last_frame_at_ = last_input_at_ = now;
  last_telemetry_ = now - kTelemetryEvery;
}

MediaPump::~MediaPump() { abort_job(); }

std::shared_ptr<Notifier> MediaPump::hub_notifier() const {
  return hub_ ? hub_->frame_ready() : nullptr;
}

void MediaPump::abort_job() {
  hub_active_ = false;
  // A blocking call cannot be stopped; its result is dropped when it arrives, and no new
  // job starts until then, so a session never has two encoders at work.
  ++job_->generation;
  previous_frame_.reset();
}

void MediaPump::restart(const StreamSlots& slots, bool resubscribe, SteadyTime now) {
  abort_job();
  unit_waits_for_room_ = false;
  held_ = false;
  target_ = slots.target;
  prefer_h264_ = slots.prefer_h264;
  prefer_hevc_ = slots.prefer_hevc;
  requested_fps_ = slots.requested_fps;
  last_sent_seq_ = 0;
  sw_h264_failed_ = false;
  next_frame_at_ = last_frame_at_ = last_input_at_ = now;
  idle_fps_ = 4;
  qos_->reset_for_link(links_.relayed);
  force_keyframe_ = true;
  if (slots.quality) qos_->apply_quality(*slots.quality);
  if (!hub_) return;
  if (!target_) {
    hub_->remove_session(links_.session_id);
  } else if (resubscribe) {
    hub_->reset_subscriber_for_resubscribe(links_.session_id, *target_);
  }
}

void MediaPump::retarget(const std::optional<std::string>& target, SteadyTime now) {
  target_ = target;
  last_sent_seq_ = 0;
  abort_job();
  unit_waits_for_room_ = false;
  force_keyframe_ = true;
  next_frame_at_ = now;
}

void MediaPump::on_input(SteadyTime now) { last_input_at_ = now; }

bool MediaPump::try_send(ServerVideoOutbound item, SteadyTime now) {
  const std::size_t size = item.size();
  const std::uint32_t seq = item.frame_seq;
  if (!links_.video->push(std::move(item))) return false;
  if (links_.backlog) links_.backlog->video_queued(size);
  qos_->record_frame_enqueued(seq, size, now);
  last_sent_seq_ = seq;
  return true;
}

void MediaPump::probe_link(SteadyTime now) {
  last_probe_ = now;
  const auto reading = links_.drain ? links_.drain() : std::nullopt;
  link_paced_ = reading.has_value() && links_.backlog;
  if (link_paced_) links_.backlog->observe(*reading, now);
}

bool MediaPump::acks_allow(SteadyTime now) const {
  // A paced link holds the frames back itself; the acknowledgements only bound what is
  // unacknowledged where nothing reads the link.
  return link_paced_ || qos_->can_send(now, links_.lan && !links_.relayed);
}

std::size_t MediaPump::control_waiting() const { return links_.control_waiting ? links_.control_waiting() : 0; }

bool MediaPump::link_allows(SteadyTime now) {
  if (!links_.backlog) return true;
  if (now - last_probe_ >= kProbeEvery) probe_link(now);
  if (!link_paced_) return true;
  const std::size_t waiting = control_waiting();
  if (links_.backlog->video_may_go(waiting)) return true;
  // Held back on an estimate: a fresh reading may show the link has caught up.
  if (now - last_probe_ < kProbeWhileHeld) return false;
  probe_link(now);
  return !link_paced_ || links_.backlog->video_may_go(waiting);
}

std::uint32_t MediaPump::encoder_bitrate() const {
  const Bitrate b =
      link_paced_ ? budget().encoder : qos_->target_bitrate(links_.relayed, links_.lan, prefer_hevc_);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(b.bps, 0, video::kMaxBitrate));
}

VideoBudget MediaPump::budget() const {
  const LinkView link{links_.backlog->rate(), links_.backlog->shown_rate(), links_.backlog->sharing_with_bulk()};
  return decide_video_budget(link, qos_->chosen_bitrate(links_.relayed, links_.lan, prefer_hevc_));
}

void MediaPump::pad_to_probe(ServerVideoOutbound& item, SteadyTime now) {
  const std::uint64_t pad = links_.backlog->probe_padding(item.size(), control_waiting(), budget().probe_up_to, now);
  if (pad == 0) return;
  const SharedBytes whole = item.joined();
  const auto frame = VideoFrameHeader::decode_packet(*whole);
  if (!frame || frame->header.codec != proto::records::VideoFrameCodec::H264AnnexB) return;
  std::vector<std::uint8_t> payload(frame->payload.begin(), frame->payload.end());
  frame_ws::append_h264_filler(payload, static_cast<std::size_t>(pad));
  auto packet = std::make_shared<std::vector<std::uint8_t>>(VideoFrameHeader::kSize + payload.size());
  if (!VideoFrameHeader::encode_with_payload(frame->header, payload, *packet)) return;
  item.packet = std::move(packet);
  item.header.reset();
}

bool MediaPump::link_takes(std::size_t bytes) const {
  if (!links_.backlog || !link_paced_) return true;
  return links_.backlog->video_may_take(control_waiting(), bytes);
}

std::optional<SteadyTime> MediaPump::pass(SteadyTime now) {
  if (!target_) return now + kNoSubscriptionTick;
  if (qos_->poll_deferred_pli(now)) {
    force_keyframe_ = true;
    links_.frames->request_h264_keyframe(*target_);
  }
  const std::uint32_t requested = std::clamp<std::uint32_t>(requested_fps_, 1, 144);
  std::uint32_t rate = qos_->effective_stream_fps(requested);
  // Time the link held the pictures back is no time the screen stood still: a viewer held
  // back beside a transfer would be taken for one watching a still screen, and get the idle
  // frame rate and the word that the picture is unchanged while the screen changes.
  if (held_ && now - last_frame_at_ < kIdleAfter) last_frame_at_ = now;
  const bool idle = now - last_frame_at_ >= kIdleAfter && now - last_input_at_ >= kIdleAfter;
  if (idle) rate = std::min(rate, idle_fps_);
  rate = std::max<std::uint32_t>(rate, 1);
  effective_fps_ = rate;
  interval_ = rate == 1 ? std::chrono::microseconds(1'000'000) : std::chrono::microseconds(1'000'000 / rate);

  if (now - last_telemetry_ >= kTelemetryEvery) {
    last_telemetry_ = now;
    const auto t = proto::wire::QosPipelineTelemetry::encode(qos_->snapshot_telemetry(idle));
    links_.control->push(ServerCtrlOutbound{ServerCtrlOutbound::Binary{{t.begin(), t.end()}}});
  }
  if (job_running_) return std::nullopt;

  const bool room = links_.video->has_room() && link_allows(now);
  bool served = false;
  std::optional<SteadyTime> wake;
  hub_active_ = false;
  if (prefer_h264_ || prefer_hevc_) wake = encoded_path(now, room, idle, served);
  if (!served) wake = rgba_path(now, room);
  held_ = !room || unit_waits_for_room_;
  return wake;
}

std::optional<SteadyTime> MediaPump::encoded_path(SteadyTime now, bool room, bool idle, bool& served) {
  const std::string& target = *target_;
  FrameService& frames = *links_.frames;
  const bool native = frames.has_native_h264_ring(target);
  const bool hub_may_encode = hub_ && !sw_h264_failed_ && (links_.relayed || !links_.loopback);
  if (!native && !hub_may_encode) return std::nullopt;
  served = true;
  const bool non_lan = !links_.lan || links_.relayed;
  const std::uint32_t bitrate = encoder_bitrate();
  const std::uint8_t fec = qos_->fec_group_size();
  const bool sendable = room && acks_allow(now);

  bool took_native = false;
  if (native && sendable) {
    for (int i = 0; i < kFramesPerPass && (i == 0 || link_allows(now)); ++i) {
      auto frame = frames.latest_video_frame(target, last_sent_seq_);
      if (!frame) break;
      if (last_sent_seq_ == 0 && !frame->header.keyframe) {
        // Nothing decodes before a key frame: ask for one instead of sending this.
        frames.request_h264_keyframe(target);
        frames.wake_capture(target, effective_fps_);
        break;
      }
      if (frame->header.keyframe) force_keyframe_ = false;
      auto packet = native_packet(*frame);
      if (!packet) {
        last_sent_seq_ = std::max(last_sent_seq_, frame->header.frame_seq);
        continue;
      }
      last_frame_at_ = now;
      if (!try_send(ServerVideoOutbound{std::move(packet), std::nullopt, frame->header.frame_seq, bitrate, fec}, now))
        break;
      took_native = true;
    }
  }
  if (hub_) {
    HubSubscriberSettings s;
    s.fps = effective_fps_;
    s.quality = qos_->quality_factor();
    s.bitrate_bps = bitrate;
    s.max_height = qos_->target_max_height(non_lan);
    s.qp_bounds = qos_->h264_qp_bounds();
    s.prefer_h264 = prefer_h264_;
    s.prefer_hevc = prefer_hevc_;
    s.active = !took_native && !native && hub_may_encode;
    s.idle = idle;
    // A unit coded now would wait behind what the link holds: the hub codes the next one
    // once this session has taken the last, from the capture of that moment.
    s.link_held = !room || unit_waits_for_room_ || (link_paced_ && links_.backlog->queued() > 0);
    if (link_paced_) s.link_rate = links_.backlog->shown_rate();
    hub_active_ = s.active;
    hub_seq_seen_ = hub_->last_published_seq();
    hub_->sync_subscriber(links_.session_id, target, s, force_keyframe_);
    // The hub keeps the request until its worker has coded the key frame; asking again on
    // every pass would make every unit a key frame.
    if (s.active) force_keyframe_ = false;
    if (s.active && sendable) {
      for (int i = 0; i < kFramesPerPass && (i == 0 || link_allows(now)); ++i) {
        auto f = hub_->take_shared_frame(links_.session_id, target, last_sent_seq_);
        if (!f || !f->packet) break;
        ServerVideoOutbound item{f->packet, f->header, f->frame_seq, bitrate, fec};
        unit_waits_for_room_ = !link_takes(item.size());
        if (unit_waits_for_room_) break;
        if (link_paced_ && f->header) pad_to_probe(item, now);
        last_frame_at_ = now;
        if (!try_send(std::move(item), now)) break;
        hub_->mark_shared_frame_sent(links_.session_id, target, f->frame_seq);
      }
    }
    sw_h264_failed_ = hub_->is_sw_h264_failed(target);
  }
  const bool recent_input = now - last_input_at_ < kRecentInput;
  if (sendable) {
    if (recent_input) return now + 800us;
    if (idle) return now + 8ms;
    return now + 1200us;
  }
  if (recent_input) return now + 2ms;
  return now + std::clamp<std::chrono::microseconds>(interval_, 4ms, 12ms);
}

std::optional<SteadyTime> MediaPump::rgba_path(SteadyTime now, bool room) {
  const std::string& target = *target_;
  FrameService& frames = *links_.frames;
  if (hub_) {
    HubSubscriberSettings s;
    s.fps = effective_fps_;
    s.quality = qos_->quality_factor();
    s.qp_bounds = qos_->h264_qp_bounds();
    s.idle = now - last_frame_at_ >= kIdleAfter && now - last_input_at_ >= kIdleAfter;
    hub_->sync_subscriber(links_.session_id, target, s, false);
  }
  const bool recent_input = now - last_input_at_ < kRecentInput;
  const auto blocked_wait = now + (recent_input ? std::chrono::microseconds(2ms)
                                                : std::clamp<std::chrono::microseconds>(interval_, 4ms, 12ms));
  if (!room) return blocked_wait;
  if (last_sent_seq_ != 0 && !force_keyframe_ && now < next_frame_at_) return next_frame_at_;
  if (!acks_allow(now)) return blocked_wait;
  const auto seq = frames.latest_frame_seq(target);
  if (!seq || (*seq == last_sent_seq_ && !force_keyframe_)) {
    // Nothing new yet: look again at the next frame instant, or soon when that has passed.
    return std::max(next_frame_at_, now + 2ms);
  }
  next_frame_at_ = std::max(next_frame_at_ + interval_, now);
  if (links_.relayed || !links_.loopback) {
    start_encode_job(!links_.lan || links_.relayed);
    return std::nullopt;
  }
  // A direct loopback viewer takes the raw frame as it is: its pixels are sealed straight
  // from the device's buffer behind a header of their own.
  if (auto frame = frames.latest_rgba_frame(target); frame && frame->rgba && !frame->rgba->empty()) {
    force_keyframe_ = false;
    last_frame_at_ = now;
    (void)try_send(ServerVideoOutbound{frame->rgba, raw_rgba_header(*frame), frame->seq, 0, qos_->fec_group_size()},
                   now);
  }
  return next_frame_at_;
}

void MediaPump::start_encode_job(bool non_lan) {
  const bool force = force_keyframe_;
  force_keyframe_ = false;
  job_running_ = true;
  const std::uint64_t generation = job_->generation;
  auto work = [frames = links_.frames, services = links_.services, target = *target_, non_lan, force,
               max_height = qos_->target_max_height(non_lan),
               previous = force ? nullptr : previous_frame_]() -> Result<EncodeJobResult> {
    if (non_lan) return services->encode_wan(*frames, target, max_height, previous, force);
    return services->encode_lan(*frames, target, force);
  };
  auto deliver = [slot = job_, waker = links_.waker, generation](Result<EncodeJobResult> r) {
    slot->result.emplace(std::move(r));
    slot->result_generation = generation;
    waker->poke();
  };
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    deliver(work());
    return;
  }
  asio::post(rt->encode_pool(), [work = std::move(work), deliver = std::move(deliver),
                                 strand = links_.strand]() mutable {
    Result<EncodeJobResult> r = fail("encode job failed");
    try {
      r = work();
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    asio::post(strand, [deliver = std::move(deliver), r = std::move(r)]() mutable { deliver(std::move(r)); });
  });
}

bool MediaPump::encode_result_ready() const { return job_running_ && job_->result.has_value(); }

bool MediaPump::hub_unit_waiting() const {
  return hub_active_ && target_ && hub_->last_published_seq() != hub_seq_seen_;
}

void MediaPump::take_encode_result(SteadyTime now) {
  if (!encode_result_ready()) return;
  job_running_ = false;
  Result<EncodeJobResult> r = std::move(*job_->result);
  job_->result.reset();
  if (job_->result_generation != job_->generation || !r || !target_) return;
  EncodeJobResult& job = *r;
  if (job.keep_frame) previous_frame_ = job.keep_frame;
  if (!job.packet) {
    if (job.wants_keyframe) force_keyframe_ = true;
    return;
  }
  if (job.width != 0 && job.height != 0) qos_->record_frame_size(job.width, job.height);
  qos_->record_stage_timings(job.capture_tenths_ms, job.encode_tenths_ms);
  if (job.unchanged) {
    qos_->record_frame_enqueued(job.frame_seq, 0, now);
    last_sent_seq_ = job.frame_seq;
    return;
  }
  last_frame_at_ = now;
  const auto profile = links_.profile();
  (void)try_send(ServerVideoOutbound{std::move(job.packet), std::nullopt, job.frame_seq,
                                     encoder_bitrate(),
                                     static_cast<std::uint8_t>(profile.fec_enabled ? qos_->fec_group_size() : 0)},
                 now);
}

void MediaPump::on_ack(const VideoFrameAck& ack, bool via_fast_path, bool escalate, SteadyTime now) {
  constexpr std::uint8_t kBoth = VideoFrameAck::kFlagKeyframeRequest | VideoFrameAck::kFlagLossHint;
  if (via_fast_path && (ack.flags & VideoFrameAck::kFlagKeyframeRequest) == 0 && ack.frame_seq != 0)
    fast_path_decodes_ = true;
  if (escalate && !links_.udp_peer_preset && !fast_path_decodes_ && (ack.flags & kBoth) == kBoth) {
    const bool too_soon = esc_last_at_ && now - *esc_last_at_ < kEscalationSpacing;
    const bool same_frame = ack.frame_seq != 0 && esc_last_at_ && ack.frame_seq == esc_last_seq_;
    if (!too_soon && !same_frame) {
      esc_last_at_ = now;
      esc_last_seq_ = ack.frame_seq;
      if (esc_window_start_ && now - *esc_window_start_ <= kEscalationWindow) {
        if (esc_count_ < 255) ++esc_count_;
      } else {
        esc_window_start_ = now;
        esc_count_ = 1;
      }
      if (esc_count_ >= 4) {
        esc_count_ = 0;
        if (esc_level_ < 255) ++esc_level_;
        links_.control->push(ServerCtrlOutbound{ServerCtrlOutbound::UdpPause{pause_for_level(esc_level_)}});
      }
    }
  }
  // The controller's word on a frame tells the link's rate where the video went as datagrams.
  if (links_.backlog && ack.frame_seq != 0 && (ack.flags & VideoFrameAck::kFlagKeyframeRequest) == 0)
    links_.backlog->controller_acked(ack.frame_seq, std::chrono::milliseconds(ack.render_delay_ms),
                                     Bitrate{std::int64_t{ack.recv_kbytes_per_sec} * 8'000}, now);
  if (qos_->on_ack(ack, now) && target_) {
    force_keyframe_ = true;
    next_frame_at_ = now;
    links_.frames->request_h264_keyframe(*target_);
  }
}

void MediaPump::on_flush(const FlushReport& report, SteadyTime now) {
  // A frame on a link paced by its drain is reported when its turn on the link comes: how
  // long handing it to the socket took says nothing there.
  if (report.socket && link_paced_) return;
  qos_->record_socket_flush(report.frame_seq, report.bytes, report.duration, now);
}

void MediaPump::end() {
  abort_job();
  if (hub_) hub_->remove_session(links_.session_id);
}

}  // namespace tavo::remote::server
