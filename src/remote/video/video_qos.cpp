#include "remote/video/video_qos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/log.hpp"

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;
using P = StreamQualityPreset;
using Time = VideoQosController::Time;

constexpr float kFloor = 0.2F;
constexpr std::size_t kInFlightMax = 64, kLostMax = 16, kEnqueueMax = 16, kMinRttMax = 20, kQueueSamples = 8,
                      kCongestionMax = 16;
constexpr double kCongested = 150, kCalm = 100, kVeryCongested = 300;

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class T>
void push_bounded(std::deque<T>& q, T v, std::size_t max) {
  if (q.size() >= max) q.pop_front();
  q.push_back(std::move(v));
}

std::uint8_t sat_inc(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

double mean(const std::deque<double>& d) {
  double s = 0;
  for (double v : d) s += v;
  return s / static_cast<double>(d.size());
}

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
  in_flight_.clear(), lost_.clear(), enqueue_times_.clear(), rtt_samples_.clear(), min_rtt_window_.clear(),
      queue_samples_.clear(), congestion_events_.clear();
  prev_rtt_mean_ = cur_rtt_mean_ = last_rtt_ = 0;
  min_rtt_.reset();
  queue_delay_ms_ = 25;
  smoothed_rate_.reset();
  trend_ = 1.0;
  last_ack_.reset();
  fps_target_ = std::min<std::uint32_t>(std::max<std::uint32_t>(fps_cap_, 1), relay ? 30 : 60);
  quality_scale_ = 1.0F;
  reduced_recently_ = false, acks_since_reduction_ = 0, quality_change_.reset(), severe_ = false, probing_ = false;
  probe_acks_ = cooldown_ = raise_streak_ = cut_streak_ = congestion_streak_ = good_streak_ = slow_flush_streak_ = 0;
  hold_level_ = 0, hold_start_.reset();
  quality_tier_ = preset_tier();
  fec_group_ = 0, fec_good_ = 0;
  budget_level_ = 0, budget_refill_ = now, budget_overflows_ = 0;
  last_served_.reset(), deferred_at_.reset(), last_loss_drop_.reset();
  deferred_seq_ = last_keyframe_seq_ = 0;
  served_pending_ = deferred_ = false;
  capture_tenths_ = encode_tenths_ = flush_tenths_ = 0;
  refresh_pending_ = true;
}

void VideoQosController::set_fps_cap(std::uint32_t fps) {
  const std::uint32_t old = fps_cap_;
  fps_cap_ = std::clamp<std::uint32_t>(fps, 1, 144);
  if (!relay_ && !acks_seen_) fps_target_ = fps_cap_;
  else if (fps_target_ > fps_cap_) fps_target_ = fps_cap_;
  else if (fps_cap_ > old && !acks_seen_) fps_target_ = std::max(fps_target_, std::min<std::uint32_t>(fps_cap_, 30));
}

void VideoQosController::set_dynamic_fps(bool on) {
  const Tri before = dynamic_fps_;
  dynamic_fps_ = on ? Tri::on : Tri::off;
  if (on && before != Tri::on)
    fps_target_ = std::max(fps_target_, relay_ ? std::min<std::uint32_t>(fps_cap_, 60) : fps_cap_);
}

bool VideoQosController::apply_quality_preset(StreamQualityPreset preset, bool fixed_height, std::uint32_t height,
                                              bool fixed_bitrate, std::uint32_t kbps) {
  const auto before = std::tuple(preset_, quality_tier_, fixed_height_enabled_, fixed_height_, fixed_bitrate_enabled_,
                                 fixed_bitrate_);
  preset_ = preset;
  fixed_height_enabled_ = fixed_height && height != 0;
  fixed_height_ = std::clamp<std::uint32_t>(height, 720, 2160);
  fixed_bitrate_enabled_ = fixed_bitrate && kbps != 0;
  fixed_bitrate_ = fixed_bitrate_enabled_
                       ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::uint64_t{kbps} * 1000, 100'000, 60'000'000))
                       : 0;
  if (preset != P::Auto) {
    quality_tier_ = preset_tier();
  } else if (!fixed_height_enabled_ && !fixed_bitrate_enabled_) {
    quality_scale_ = 1.0F;
    quality_tier_ = relay_ ? 1 : 0;
    fps_target_ = std::min<std::uint32_t>(std::max<std::uint32_t>(fps_cap_, 1), relay_ ? 30 : 60);
  }
  hold_level_ = 0, hold_start_.reset();
  congestion_events_.clear();
  trend_ = 1.0;
  if (before != std::tuple(preset_, quality_tier_, fixed_height_enabled_, fixed_height_, fixed_bitrate_enabled_,
                           fixed_bitrate_))
    refresh_pending_ = true;
  return fixed_bitrate_enabled_;
}

std::uint32_t VideoQosController::effective_stream_fps(std::uint32_t requested, bool follow_target) const {
  const std::uint32_t r = std::clamp<std::uint32_t>(requested, 1, 144);
  if (dynamic_fps_ == Tri::unset && preset_ != P::Auto) {
    switch (preset_) {
      case P::Balanced: return std::min(r, 90u);
      case P::Smooth: return std::min(r, 30u);
      case P::Low: return std::min(r, 18u);
      case P::UltraLow: return std::min(r, 10u);
      default: return r;
    }
  }
  if (dynamic_fps_ == Tri::off) return r;
  if (follow_target || acks_seen_ || quality_tier_ != 0) return std::min(r, std::max<std::uint32_t>(fps_target_, 1));
  return r;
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
  if (fixed_bitrate_enabled_) return Bitrate{fixed_bitrate_};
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
      const double o = std::clamp(t * 1000.0, lo, hi);
      const double q = quality_scale_;
      double w = o;
      if ((relay || !lan) && q < 1.0)
        w = std::max(o - 4'350'000.0, 0.0) * std::clamp((q - 0.2) / 0.8, 0.0, 1.0) + 4'350'000.0;
      double v = 1.0;
      if (q < 1.0) {
        const double e = std::max<std::uint32_t>(std::min<std::uint32_t>(fps_cap_, 24), 1);
        if (fps_target_ < e) v = std::clamp(fps_target_ / e, 0.25, 1.0);
      }
      m = std::round(w * q * v);
      if (!direct_lan) {
        if (q < 0.85 && in_flight_.size() >= 3 && smoothed_rate_) {
          if (*smoothed_rate_ >= 150'000) m = std::min(*smoothed_rate_ * 1.25, m);
        } else if (trend_ < 0.999 && q >= 0.95) {
          m = std::round(trend_ * m);
        }
      }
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

float VideoQosController::target_ratio(StreamQualityPreset preset, float custom) {
  switch (preset) {
    case P::Original: return 2.5F;
    case P::Ultra: return 2.0F;
    case P::Balanced: return 1.2F;
    case P::Smooth: return 0.85F;
    case P::Low: return 0.5F;
    case P::UltraLow: return 0.35F;
    case P::Auto: break;
  }
  return custom;
}

std::pair<std::uint8_t, std::uint8_t> VideoQosController::h264_qp_bounds() const {
  if (preset_ == P::Original) return {10, 22};
  return calc_h264_qp_bounds(target_ratio(preset_, quality_scale_));
}

std::uint16_t VideoQosController::smooth(std::uint16_t old, std::uint16_t fresh) {
  if (old == 0) return fresh;
  return static_cast<std::uint16_t>((3u * fresh + 7u * old) / 10u);
}

void VideoQosController::record_stage_timings(std::uint16_t capture, std::uint16_t encode) {
  capture_tenths_ = smooth(capture_tenths_, capture);
  encode_tenths_ = smooth(encode_tenths_, encode);
}

void VideoQosController::sync_quality_tier_from_state(Time now) {
  if (!auto_preset()) return;
  if (hold_start_ && now - *hold_start_ > 2600ms) hold_level_ = 0, hold_start_.reset();
  const std::uint32_t t = fps_target_;
  const float q = quality_scale_;
  std::uint8_t f;
  if (t <= 10 || q <= 0.25F) f = 5;
  else if (t < 19 || q <= 0.45F) f = 4;
  else if (q < 0.85F) f = t <= 30 ? 3 : 2;
  else if (t <= 44 && t < cap_clamped() && queue_delay_ms_ >= 100) f = 2;
  else if (q <= 1.05F) f = relay_ ? 1 : 0;
  else f = 0;
  quality_tier_ = std::min<std::uint8_t>(std::max(f, hold_level_), 5);
}

std::array<std::uint8_t, 11> VideoQosController::snapshot_telemetry(bool flag) const {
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
  const std::uint8_t base = relay_ ? 1 : 0;
  std::uint8_t flags = 0;
  if (group > 1) flags |= 1;
  if ((auto_preset() && quality_tier_ > base) || hold_level_ > 0 || quality_scale_ < 0.85F) flags |= 2;
  if (flag) flags |= 4;
  out[8] = flags;
  out[9] = quality_tier_;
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
  while (!enqueue_times_.empty() && now - enqueue_times_.front() > 1s) enqueue_times_.pop_front();
  std::erase_if(lost_, [&](const Sent& s) { return now - s.at >= 600ms; });
  if (bytes == 0 || !counts) return;
  push_bounded(enqueue_times_, now, kEnqueueMax);
  while (!in_flight_.empty() && now - in_flight_.front().at >= 4500ms) in_flight_.pop_front();
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Sent& s) { return s.seq == out_seq; });
  if (it != in_flight_.end()) it->at = now, it->bytes = bytes;
  else push_bounded(in_flight_, Sent{now, out_seq, bytes}, kInFlightMax);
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

void VideoQosController::clamp_target() { fps_target_ = std::clamp<std::uint32_t>(fps_target_, 1, cap_clamped()); }

void VideoQosController::note_quality_cut(Time now) {
  reduced_recently_ = true;
  acks_since_reduction_ = 0;
  quality_change_ = now;
}

void VideoQosController::protect_with_fec() {
  fec_good_ = 0;
  if (fec_group_ == 0) fec_group_ = 6;
}

void VideoQosController::count_budget_overflow() {
  budget_overflows_ = budget_overflows_ == UINT32_MAX ? budget_overflows_ : budget_overflows_ + 1;
}

void VideoQosController::on_ack(const proto::wire::VideoFrameAck& ack, Time now) {
  acks_seen_ = true;
  const bool loss = (ack.flags & 0x02) != 0;
  const bool recovered = (ack.flags & 0x04) != 0;
  if (loss) {
    fec_good_ = 0;
    fec_group_ = fec_group_ == 6 ? 4 : 6;
  }
  if ((ack.flags & 0x01) != 0) return on_keyframe_request(ack.frame_seq, loss, now);

  // A plain acknowledgement.
  if (ack.recv_kbytes_per_sec != 0) {
    const double r = ack.recv_kbytes_per_sec * 8000.0;
    smoothed_rate_ = smoothed_rate_ ? 0.3 * r + 0.7 * *smoothed_rate_ : r;
  }
  const std::optional<Sent> frame = take_acked_frame(ack.frame_seq, now);
  if (!frame) return;
  const QueueReading queue = read_queue(measure_round_trip(*frame, now), ack.render_delay_ms);
  follow_bitrate_trend(queue, loss, ack.jitter_ms);
  while (!enqueue_times_.empty() && now - enqueue_times_.front() > 1s) enqueue_times_.pop_front();
  const bool active = enqueue_times_.size() > 2;
  if (probe_backs_off(queue.delay_ms, now)) return;
  const std::uint8_t c0 = cooldown_;  // the cooldown as this acknowledgement found it
  if (cooldown_ > 0) --cooldown_;
  if (reduced_recently_ && acks_since_reduction_ != UINT32_MAX) ++acks_since_reduction_;
  const bool first_congested = count_congestion(queue.delay_ms, loss, recovered);
  if (!auto_preset()) {
    if (dynamic_fps_ == Tri::on) fps_step(target_ratio(preset_, quality_scale_), queue.delay_ms, c0, now);
    return;
  }
  adapt_auto_quality(queue.delay_ms, first_congested, active, c0, now);
}

void VideoQosController::on_keyframe_request(std::uint32_t seq, bool loss, Time now) {
  fec_good_ = 0;
  fec_group_ = 4;
  if (loss && auto_preset() && (!last_loss_drop_ || now - *last_loss_drop_ > 180ms)) {
    quality_scale_ = std::max(kFloor, 0.8F * quality_scale_);
    reduced_recently_ = true;
    acks_since_reduction_ = 0;
    last_loss_drop_ = now;
    sync_quality_tier_from_state(now);
  }
  in_flight_.clear();
  lost_.clear();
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

std::optional<VideoQosController::Sent> VideoQosController::take_acked_frame(std::uint32_t seq, Time now) {
  auto same = [&](const Sent& s) { return s.seq == seq; };
  if (auto it = std::find_if(in_flight_.begin(), in_flight_.end(), same); it != in_flight_.end()) {
    const Sent frame = *it;
    in_flight_.erase(it);
    for (auto o = in_flight_.begin(); o != in_flight_.end();) {
      if (o->seq < seq) {
        if (now - o->at < 600ms) push_bounded(lost_, *o, kLostMax);
        o = in_flight_.erase(o);
      } else {
        ++o;
      }
    }
    return frame;
  }
  if (auto l = std::find_if(lost_.begin(), lost_.end(), same); l != lost_.end()) {
    const Sent frame = *l;
    lost_.erase(l);
    return frame;
  }
  return std::nullopt;
}

double VideoQosController::measure_round_trip(const Sent& frame, Time now) {
  last_ack_ = now;
  const double rtt = ms(now - frame.at);
  last_rtt_ = rtt;
  prev_rtt_mean_ = rtt_samples_.empty() ? rtt : mean(rtt_samples_);
  while (rtt_samples_.size() > 1) rtt_samples_.pop_front();
  rtt_samples_.push_back(rtt);
  cur_rtt_mean_ = mean(rtt_samples_);
  while (!min_rtt_window_.empty() && now - min_rtt_window_.front().first > 10s) min_rtt_window_.pop_front();
  while (!min_rtt_window_.empty() && min_rtt_window_.back().second >= rtt) min_rtt_window_.pop_back();
  push_bounded(min_rtt_window_, {now, rtt}, kMinRttMax);
  min_rtt_ = min_rtt_window_.front().second;
  return rtt;
}

VideoQosController::QueueReading VideoQosController::read_queue(double rtt, std::uint16_t render_delay_ms) {
  QueueReading r;
  const double extra = 25 + std::max(render_delay_ms - 16.0, 0.0);
  if (host_queue_) {
    // The host's own queue, where it can read it: an acknowledgement's longer way is none.
    r.frame_ms = static_cast<double>(host_queue_->count());
    r.delay_ms = r.frame_ms + extra;
  } else {
    r.delay_ms = std::max(cur_rtt_mean_ - *min_rtt_, 0.0) + extra;
    r.frame_ms = std::max(rtt - *min_rtt_, 0.0);
  }
  queue_delay_ms_ = r.delay_ms;
  push_bounded(queue_samples_, r.frame_ms, kQueueSamples);
  if (queue_samples_.size() >= 4) {
    // The least-squares slope over the samples, in ms per frame.
    const double n = static_cast<double>(queue_samples_.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < queue_samples_.size(); ++i) {
      sx += static_cast<double>(i), sy += queue_samples_[i];
      sxx += static_cast<double>(i * i), sxy += static_cast<double>(i) * queue_samples_[i];
    }
    const double den = n * sxx - sx * sx;
    r.slope = den == 0 ? 0 : (n * sxy - sx * sy) / den;
  }
  return r;
}

void VideoQosController::follow_bitrate_trend(const QueueReading& queue, bool loss, std::uint16_t jitter_ms) {
  const double q = queue.frame_ms;
  if (loss || q > 42 || (q > 20 && queue.slope > 1.2)) trend_ = std::max(trend_ * (loss || q > 70 ? 0.86 : 0.92), 0.72);
  else if (q < 16 && queue.slope <= 0.5 && jitter_ms < 29) trend_ = std::min(trend_ + 0.04, 1.0);
}

bool VideoQosController::probe_backs_off(double w, Time now) {
  if (!probing_) return false;
  if (w >= kCongested && probe_acks_ < 5) {
    protect_with_fec();
    const std::uint32_t d = fps_target_ > 7 ? fps_target_ / 4 : 1;
    fps_target_ = fps_target_ > d ? std::min(fps_target_ - d, cap_clamped()) : 1;
    quality_scale_ = std::max(kFloor, 0.8F * quality_scale_);
    probing_ = false;
    cooldown_ = 12;
    raise_streak_ = cut_streak_ = good_streak_ = 0;
    congestion_streak_ = 1;
    note_quality_cut(now);
    sync_quality_tier_from_state(now);
    return true;
  }
  if (++probe_acks_ >= 5) probing_ = false;
  return false;
}

bool VideoQosController::count_congestion(double w, bool loss, bool recovered) {
  if (w >= kCongested) {
    protect_with_fec();
    const bool first = congestion_streak_ == 0;
    congestion_streak_ = sat_inc(congestion_streak_);
    good_streak_ = 0;
    return first;
  }
  congestion_streak_ = 0;
  severe_ = false;
  good_streak_ = sat_inc(good_streak_);
  if (w < kCalm) {
    reduced_recently_ = false;
    // FEC steps down (4 to 6 to none) after every 28 calm acknowledgements without loss.
    if (!loss && !recovered && fec_group_ != 0 && ++fec_good_ > 27) {
      fec_good_ = 0;
      fec_group_ = fec_group_ == 4 ? 6 : 0;
    }
  }
  return false;
}

void VideoQosController::adapt_auto_quality(double w, bool first_congested, bool active, std::uint8_t c0, Time now) {
  const float scale = quality_scale_;
  const std::uint32_t c = std::min<std::uint32_t>(cap_clamped(), scale >= 1.5F ? 16 : scale >= 1.0F ? 20 : 24);
  // A cut when congestion begins or turns severe; any other move once the last one is 3 s old.
  bool cut, aged = false;
  if (w >= kCongested && first_congested && scale > kFloor) {
    cut = true;
    aged = quality_change_ && now - *quality_change_ >= 3s;
  } else {
    cut = scale > kFloor && w >= kVeryCongested && !severe_;
    if (quality_change_ || cut) aged = quality_change_ && now - *quality_change_ >= 3s;
    else quality_change_ = now;
  }
  bool probe_after_step = false;
  if (cut || aged) {
    if (w >= kCongested) {
      quality_scale_ = std::max(kFloor, scale * (w >= kVeryCongested ? 0.5F : 0.8F));
      if (w >= kVeryCongested) severe_ = true;
      good_streak_ = 0;
      note_quality_cut(now);
    } else if (active && c0 == 0 && good_streak_ > 1 && fps_target_ >= c) {
      quality_scale_ = std::min(scale + 0.1F, 2.0F);
      quality_change_ = now;
      if (quality_scale_ - scale > 0.00001F) {
        if (dynamic_fps_ != Tri::off) {
          probe_after_step = true;
        } else {
          start_probe();
          sync_quality_tier_from_state(now);
          return;
        }
      }
    }
  }
  if (dynamic_fps_ != Tri::off) {
    fps_step(quality_scale_, w, c0, now);
    if (probe_after_step) start_probe();
  } else {
    sync_quality_tier_from_state(now);
  }
}

void VideoQosController::fps_step(float a, double w, std::uint8_t c0, Time now) {
  const std::uint32_t v = cap_clamped();
  const std::uint32_t c = std::min<std::uint32_t>(v, a >= 1.5F ? 16 : a >= 1.0F ? 20 : 24);
  if (w < 50) {
    cut_streak_ = 0;
    if (c0 != 0) {
      raise_streak_ = 0;
    } else {
      raise_streak_ = sat_inc(raise_streak_);
      std::uint32_t step = fps_target_ < c ? 1 : 0;
      if (raise_streak_ > 2) {
        raise_streak_ = 0;
        if (fps_target_ < v) step = std::min<std::uint32_t>(v - fps_target_, 5);
      }
      if (step != 0) {
        fps_target_ = std::min(v, fps_target_ + step);
        clamp_target();
        start_probe();
      }
    }
  } else if (w < 100) {
    raise_streak_ = cut_streak_ = 0;
    if (c0 == 0 && cur_rtt_mean_ < prev_rtt_mean_ && fps_target_ < c) {
      ++fps_target_;
      clamp_target();
      start_probe();
    }
  } else if (w < kCongested) {
    raise_streak_ = cut_streak_ = 0;
    clamp_target();
  } else {
    raise_streak_ = 0;
    const std::uint8_t k = cut_streak_;
    cut_streak_ = sat_inc(cut_streak_);
    const std::uint32_t fl = a >= 1.5F ? 8 : a >= 1.0F ? 10 : 12;
    bool allowed = true;
    if (auto_preset() && quality_scale_ > 0.2001F)
      allowed = w >= kVeryCongested || (acks_since_reduction_ >= 2 && reduced_recently_);
    if (k < 2 ? (w >= 1000 && allowed) : allowed) {
      cut_streak_ = 0;
      const auto up = static_cast<std::uint32_t>(std::ceil(fps_target_ / (w / kCongested)));
      const auto down = static_cast<std::uint32_t>(std::floor(fl * kCongested / w));
      std::uint32_t n = w < 200 ? std::max(fl, up) : w < 300 ? std::min(up, fl) : w < 600 ? down : std::min(up, down);
      n = std::max(n, w < 200 ? fl : 1u);
      n = std::min(fps_target_, n);
      fps_target_ = std::clamp<std::uint32_t>(n, 1, v);
    } else {
      clamp_target();
    }
  }
  if (auto_preset()) sync_quality_tier_from_state(now);
}

bool VideoQosController::can_send(Time now, bool force) const {
  // The host's own queue paces the frames where it can be read.
  if (force || refresh_pending_ || !acks_seen_ || host_queue_) return true;
  const std::size_t allowed = quality_tier_ <= 1 ? 5 : quality_tier_ <= 3 ? 3 : 2;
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

void VideoQosController::record_socket_flush(std::uint64_t bytes, std::chrono::nanoseconds duration, Time now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  flush_tenths_ = smooth(flush_tenths_, static_cast<std::uint16_t>(std::min<std::int64_t>(micros / 100, 65535)));
  if (!auto_preset() && dynamic_fps_ != Tri::on) return;
  const double took_ms = static_cast<double>(micros) / 1000.0;
  const std::uint64_t bps = micros <= 0 ? UINT64_MAX
                            : bytes > UINT64_MAX / 8'000'000 ? UINT64_MAX
                                                             : bytes * 8'000'000 / static_cast<std::uint64_t>(micros);
  if (took_ms >= 55 && bps < 8'000'000) {
    const std::uint8_t s0 = slow_flush_streak_;
    slow_flush_streak_ = sat_inc(slow_flush_streak_);
    const bool short_write = took_ms < 120;
    if ((!short_write || s0 > 0) && quality_tier_ < 5) {
      std::erase_if(congestion_events_, [&](Time t) { return now - t >= 60s; });
      if (congestion_events_.size() >= 4 && short_write) return;
      if (congestion_events_.size() < kCongestionMax) congestion_events_.push_back(now);
      slow_flush_streak_ = 0;
      protect_with_fec();
      const std::uint8_t old_tier = quality_tier_;
      quality_tier_ = std::min<std::uint8_t>(quality_tier_ + 1, 5);
      if (auto_preset()) quality_scale_ = std::max(kFloor, quality_scale_ * (short_write ? 0.85F : 0.72F));
      if (dynamic_fps_ == Tri::on || (dynamic_fps_ == Tri::unset && auto_preset())) {
        static constexpr std::uint32_t kTierCap[] = {144, 90, 45, 24, 14, 6};
        fps_target_ = std::max<std::uint32_t>(std::min({kTierCap[quality_tier_], fps_target_, cap_clamped()}), 1);
      }
      if (quality_tier_ >= 3) {
        const std::string text =
            fmt::format("socket backpressure downswitch tier={} fps={} ratio={:.2f} send_dur={}ms rtt={:.1f}ms",
                        quality_tier_, fps_target_, quality_scale_, static_cast<std::int64_t>(took_ms), last_rtt_);
        TAVO_LOG(log::Level::warn, "video.qos", text, {});
      }
      hold_level_ = std::min<std::uint8_t>(old_tier + 1, 5);
      hold_start_ = now;
      good_streak_ = raise_streak_ = 0;
    }
    return;
  }
  if (took_ms < 35) slow_flush_streak_ = 0;
}

}  // namespace tavo::remote::video
