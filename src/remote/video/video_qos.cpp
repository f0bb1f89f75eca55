#include "remote/video/video_qos.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;
using P = StreamQualityPreset;
using Time = VideoQosController::Time;

constexpr std::size_t kInFlightMax = 64;
// Parity steps down (4 to 6 to none) after this many acknowledgements in a row without loss.
constexpr std::uint16_t kFecCalmAcks = 28;

}  // namespace

std::pair<std::uint8_t, std::uint8_t> calc_q_values(float ratio) {
  const float a = std::isfinite(ratio) ? std::clamp(ratio, 0.0F, 2.0F) : 1.0F;
  const float qmin = std::clamp(std::round(36.0F - 18.0F * a), 0.0F, 63.0F);
  const float raw = std::round(a <= 1.0F ? 56.0F - 10.0F * a : 46.0F - 9.0F * (a - 1.0F));
  const float qmax = std::clamp(std::max(raw, qmin), 0.0F, 63.0F);
  return {static_cast<std::uint8_t>(qmin), static_cast<std::uint8_t>(qmax)};
}

std::pair<std::uint8_t, std::uint8_t> calc_h264_qp_bounds(float ratio) {
  const auto [q63min, q63max] = calc_q_values(ratio);
  const float lo = std::min(std::round(static_cast<float>(q63min) * 51.0F / 63.0F), 51.0F);
  const float hi = std::min(std::max(std::round(static_cast<float>(q63max) * 51.0F / 63.0F), lo), 51.0F);
  return {static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi)};
}

VideoQosController::VideoQosController(bool relay, ProfileSource profile, Time now) : profile_(std::move(profile)) {
  if (!profile_) profile_ = [] { return proto::records::DynamicNetworkProfile{}; };
  reset_for_link(relay, now);
}

VideoQosController VideoQosController::new_for_link(bool relay, ProfileSource profile, Time now) {
  return VideoQosController(relay, std::move(profile), now);
}

std::uint8_t VideoQosController::preset_tier() const {
  switch (preset_) {
    case P::Smooth: return 2;
    case P::Low: return 4;
    case P::UltraLow: return 5;
    case P::Original:
    case P::Ultra: return 0;
    case P::Balanced: return 1;
    case P::Auto: break;
  }
  return relay_ ? 1 : 0;
}

void VideoQosController::reset_for_link(bool relay, Time now) {
  relay_ = relay;
  in_flight_.clear();
  fec_group_ = 0, fec_good_ = 0;
  budget_level_ = 0, budget_refill_ = now, budget_overflows_ = 0;
  last_served_.reset(), deferred_at_.reset();
  deferred_seq_ = last_keyframe_seq_ = 0;
  served_pending_ = deferred_ = false;
  capture_tenths_ = encode_tenths_ = flush_tenths_ = 0;
  refresh_pending_ = true;
}

void VideoQosController::set_dynamic_fps(bool on) { dynamic_fps_ = on ? Tri::on : Tri::off; }

bool VideoQosController::apply_quality_preset(StreamQualityPreset preset, bool fixed_height, std::uint32_t height,
                                              bool fixed_bitrate, std::uint32_t kbps) {
  const auto before = std::tuple(preset_, fixed_height_enabled_, fixed_height_, fixed_bitrate_enabled_, fixed_bitrate_);
  preset_ = preset;
  fixed_height_enabled_ = fixed_height && height != 0;
  fixed_height_ = std::clamp<std::uint32_t>(height, 720, 2160);
  fixed_bitrate_enabled_ = fixed_bitrate && kbps != 0;
  fixed_bitrate_ = Bitrate{fixed_bitrate_enabled_ ? std::clamp<std::int64_t>(std::int64_t{kbps} * 1000, 100'000, 60'000'000) : 0};
  if (before != std::tuple(preset_, fixed_height_enabled_, fixed_height_, fixed_bitrate_enabled_, fixed_bitrate_))
    refresh_pending_ = true;
  return fixed_bitrate_enabled_;
}

std::uint32_t VideoQosController::effective_stream_fps(std::uint32_t requested) const {
  const std::uint32_t r = std::clamp<std::uint32_t>(requested, 1, 144);
  if (dynamic_fps_ != Tri::unset) return r;
  switch (preset_) {
    case P::Balanced: return std::min(r, 90u);
    case P::Smooth: return std::min(r, 30u);
    case P::Low: return std::min(r, 18u);
    case P::UltraLow: return std::min(r, 10u);
    default: return r;
  }
}

std::uint32_t VideoQosController::target_max_height(std::uint32_t requested, bool apply_caps) const {
  const std::uint32_t c = requested == 0 ? 0 : std::clamp<std::uint32_t>(requested, 720, 2160);
  if (fixed_height_enabled_) return requested == 0 ? fixed_height_ : std::min(c, fixed_height_);
  if (!apply_caps) return c;
  const std::uint32_t p = profile().wan_max_height_px;
  auto capped = [&](std::uint32_t cap) { return c == 0 ? cap : std::min(cap, c); };
  switch (preset_) {
    case P::Original: return c;
    case P::Ultra: return capped(1440);
    case P::Auto: return p != 0 ? capped(std::clamp<std::uint32_t>(p, 720, 2160)) : c;
    default: return capped(p != 0 ? std::max<std::uint32_t>(std::clamp<std::uint32_t>(p, 720, 2160), 1080) : 1080);
  }
}

Bitrate VideoQosController::target_bitrate(bool relay, bool lan, bool hevc) const {
  if (fixed_bitrate_enabled_) return fixed_bitrate_;
  const auto prof = profile();
  const bool direct_lan = lan && !relay;
  const double lan_auto = static_cast<double>(prof.lan_auto_bitrate_kbps) * 1000.0;
  double m = 0;
  switch (preset_) {
    case P::Auto: {
      double t, lo, hi;
      if (relay) t = prof.relay_auto_bitrate_kbps, lo = 2e6, hi = 30e6;
      else if (!lan) t = prof.wan_p2p_auto_bitrate_kbps, lo = 3e6, hi = 35e6;
      else t = prof.lan_auto_bitrate_kbps, lo = 8e6, hi = 60e6;
      m = std::round(std::clamp(t * 1000.0, lo, hi));
      break;
    }
    case P::Balanced: m = direct_lan ? 12e6 : 8e6; break;
    case P::Smooth:
    case P::Low:
    case P::UltraLow: m = direct_lan ? 6e6 : 4.5e6; break;
    case P::Original: m = relay ? 32e6 : !lan ? 38e6 : std::min(std::max(45e6, lan_auto), 60e6); break;
    case P::Ultra:
      if (fixed_height_enabled_ && fixed_height_ >= 2000) m = direct_lan ? std::min(std::max(32e6, lan_auto), 60e6) : 26e6;
      else m = direct_lan ? std::min(std::max(16e6, lan_auto), 60e6) : 20e6;
      break;
  }
  const bool is_auto = preset_ == P::Auto;
  if (hevc) return Bitrate{static_cast<std::int64_t>(std::clamp(m * 80 / 100, is_auto ? 180'000.0 : 1'600'000.0, 48e6))};
  return Bitrate{static_cast<std::int64_t>(std::clamp(m, is_auto ? 220'000.0 : 2'000'000.0, 60e6))};
}

std::uint8_t VideoQosController::fec_group_size() const { return profile().fec_enabled ? fec_group_ : 0; }

float VideoQosController::quality_ratio() const {
  switch (preset_) {
    case P::Original: return 2.5F;
    case P::Ultra: return 2.0F;
    case P::Balanced: return 1.2F;
    case P::Smooth: return 0.85F;
    case P::Low: return 0.5F;
    case P::UltraLow: return 0.35F;
    case P::Auto: break;
  }
  return 1.0F;
}

std::pair<std::uint8_t, std::uint8_t> VideoQosController::h264_qp_bounds() const {
  if (preset_ == P::Original) return {10, 22};
  return calc_h264_qp_bounds(quality_ratio());
}

std::uint16_t VideoQosController::smooth(std::uint16_t old, std::uint16_t fresh) {
  if (old == 0) return fresh;
  return static_cast<std::uint16_t>((3u * fresh + 7u * old) / 10u);
}

void VideoQosController::record_stage_timings(std::uint16_t capture, std::uint16_t encode) {
  capture_tenths_ = smooth(capture_tenths_, capture);
  encode_tenths_ = smooth(encode_tenths_, encode);
}

std::array<std::uint8_t, 11> VideoQosController::snapshot_telemetry(bool still) const {
  std::array<std::uint8_t, 11> out{};
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(0, capture_tenths_);
  put16(2, encode_tenths_);
  put16(4, flush_tenths_);
  put16(6, static_cast<std::uint16_t>(std::min(std::ceil(budget_level_ / 1024.0), 65535.0)));
  const std::uint8_t group = fec_group_size();
  std::uint8_t flags = 0;
  if (group > 1) flags |= 1;
  if (still) flags |= 4;
  out[8] = flags;
  out[9] = quality_tier();
  out[10] = group;
  return out;
}

// ---- feedback ----

double VideoQosController::refill(Time now) {
  budget_rate_ = std::clamp(target_bitrate(relay_, !relay_, false).bytes_per_second() * 0.35, 98'304.0, 3'145'728.0);
  const double capacity = std::max(budget_rate_, 262'144.0);
  const double e = std::chrono::duration<double>(now - budget_refill_).count();
  budget_refill_ = now;
  if (e > 0 && budget_level_ > 0) budget_level_ = std::max(budget_level_ - budget_rate_ * e, 0.0);
  return capacity;
}

void VideoQosController::record_frame_enqueued(std::uint32_t out_seq, std::uint64_t bytes, bool counts, Time now) {
  if (bytes == 0 || !counts) return;
  while (!in_flight_.empty() && now - in_flight_.front().at >= 4500ms) in_flight_.pop_front();
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Sent& s) { return s.seq == out_seq; });
  if (it != in_flight_.end()) {
    it->at = now;
  } else {
    if (in_flight_.size() >= kInFlightMax) in_flight_.pop_front();
    in_flight_.push_back(Sent{now, out_seq});
  }
  if (served_pending_) {
    served_pending_ = false;
    deferred_ = false;
    last_keyframe_seq_ = out_seq;
    deferred_at_.reset();
    const double capacity = refill(now);
    budget_level_ = std::min(budget_level_ + static_cast<double>(bytes), 3 * capacity);
  } else {
    refill(now);
  }
}

void VideoQosController::serve_keyframe(Time now) {
  last_served_ = now;
  served_pending_ = true;
  deferred_ = false;
  deferred_at_.reset();
  refresh_pending_ = true;
}

void VideoQosController::defer_keyframe(std::uint32_t seq, Time now) {
  if (!deferred_ || deferred_seq_ < seq) {
    deferred_at_ = now;
    deferred_seq_ = seq;
  }
  deferred_ = true;
}

void VideoQosController::count_budget_overflow() {
  budget_overflows_ = budget_overflows_ == UINT32_MAX ? budget_overflows_ : budget_overflows_ + 1;
}

void VideoQosController::on_ack(const proto::wire::VideoFrameAck& ack, Time now) {
  acks_seen_ = true;
  const bool loss = (ack.flags & proto::wire::VideoFrameAck::kFlagLossHint) != 0;
  const bool recovered = (ack.flags & 0x04) != 0;  // the controller repaired a loss
  if (loss) {
    fec_good_ = 0;
    fec_group_ = fec_group_ == 6 ? 4 : 6;
  }
  if ((ack.flags & proto::wire::VideoFrameAck::kFlagKeyframeRequest) != 0) return on_keyframe_request(ack.frame_seq, now);

  // A plain acknowledgement: the frame and those before it are no longer in flight.
  const auto acked = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Sent& s) { return s.seq == ack.frame_seq; });
  if (acked == in_flight_.end()) return;
  std::erase_if(in_flight_, [&](const Sent& s) { return s.seq <= ack.frame_seq; });
  if (!loss && !recovered && fec_group_ != 0 && ++fec_good_ >= kFecCalmAcks) {
    fec_good_ = 0;
    fec_group_ = fec_group_ == 4 ? 6 : 0;
  }
}

void VideoQosController::on_keyframe_request(std::uint32_t seq, Time now) {
  fec_good_ = 0;
  fec_group_ = 4;
  in_flight_.clear();
  const bool spaced = !last_served_ || now - *last_served_ > 220ms;
  // Nothing deferred yet (or a request older than the last keyframe): served when spaced
  // from the last one and within the budget, else deferred.
  if (!deferred_ || (seq != 0 && seq < last_keyframe_seq_) || !deferred_at_) {
    if (spaced) {
      if (refill(now) >= budget_level_) return serve_keyframe(now);
      count_budget_overflow();
    }
    return defer_keyframe(seq, now);
  }
  // Asked for again while deferred: served when spaced and within the budget, or beyond the
  // budget once it has waited 400 ms.
  if (spaced) {
    if (refill(now) >= budget_level_) return serve_keyframe(now);
    count_budget_overflow();
    if (now - *deferred_at_ >= 400ms) return serve_keyframe(now);
  }
  return defer_keyframe(seq, now);
}

bool VideoQosController::can_send(Time now, bool force) const {
  if (force || refresh_pending_ || !acks_seen_) return true;
  const std::uint8_t tier = quality_tier();
  const std::size_t allowed = tier <= 1 ? 5 : tier <= 3 ? 3 : 2;
  if (in_flight_.size() < allowed) return true;
  return now - in_flight_.front().at > 2200ms;
}

void VideoQosController::poll_deferred_pli(Time now) {
  if (refresh_pending_ || !deferred_ || (last_served_ && now - *last_served_ <= 220ms)) return;
  const double capacity = refill(now);
  if ((deferred_seq_ != 0 && deferred_seq_ < last_keyframe_seq_) || !deferred_at_) {
    if (capacity < budget_level_) {
      count_budget_overflow();
      return;
    }
    return serve_keyframe(now);
  }
  if (capacity < budget_level_) {
    count_budget_overflow();
    if (now - *deferred_at_ < 400ms) return;
  }
  serve_keyframe(now);
}

void VideoQosController::record_socket_flush(std::uint64_t, std::chrono::nanoseconds duration, Time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  flush_tenths_ = smooth(flush_tenths_, static_cast<std::uint16_t>(std::clamp<std::int64_t>(micros / 100, 0, 65535)));
}

}  // namespace tavo::remote::video
