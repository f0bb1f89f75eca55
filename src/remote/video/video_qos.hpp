#pragma once
// The video quality control of one host session's link: what the host knows of the link
// (acknowledgements, round trips, queueing, congestion, keyframe requests) turned into the
// numbers the session streams with: frame rate, maximum height, bitrate, quantiser
// bounds, FEC group size, and whether the next frame may go now.
//
// One controller belongs to one session and is used one call at a time; it takes no lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "proto/records/enums.hpp"
#include "proto/records/network_profile.hpp"
#include "proto/wire/video.hpp"
#include "remote/video/bitrate.hpp"

namespace tavo::remote::video {

using proto::records::StreamQualityPreset;

/// QP bounds (0..51) for a quality ratio (NaN counts as 1).
std::pair<std::uint8_t, std::uint8_t> calc_h264_qp_bounds(float ratio);
/// The same on the 0..63 scale.
std::pair<std::uint8_t, std::uint8_t> calc_q_values(float ratio);

class VideoQosController {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using ProfileSource = std::function<proto::records::DynamicNetworkProfile()>;

  static VideoQosController new_for_link(bool relay, ProfileSource profile = {}, Time now = std::chrono::steady_clock::now());

  // ---- settings ----
  void reset_for_link(bool relay, Time now = std::chrono::steady_clock::now());
  void reset(Time now = std::chrono::steady_clock::now()) { reset_for_link(relay_, now); }
  void set_fps_cap(std::uint32_t fps);
  void set_dynamic_fps(bool on);
  /// Returns whether a fixed bitrate is in force.
  bool apply_quality_preset(StreamQualityPreset preset, bool fixed_height, std::uint32_t height, bool fixed_bitrate,
                            std::uint32_t kbps);
  std::uint32_t effective_stream_fps(std::uint32_t requested, bool follow_target) const;
  /// 0 = no limit.
  std::uint32_t target_max_height(std::uint32_t requested, bool apply_caps) const;
  Bitrate target_bitrate(bool relay, bool lan, bool hevc) const;
  std::uint8_t fec_group_size() const;
  std::pair<std::uint8_t, std::uint8_t> h264_qp_bounds() const;
  static float target_ratio(StreamQualityPreset preset, float custom);
  void record_stage_timings(std::uint16_t capture_tenths, std::uint16_t encode_tenths);
  void sync_quality_tier_from_state(Time now);
  std::array<std::uint8_t, 11> snapshot_telemetry(bool flag) const;

  // ---- feedback ----
  void record_frame_enqueued(std::uint32_t out_seq, std::uint64_t bytes, bool counts, Time now);
  void on_ack(const proto::wire::VideoFrameAck& ack, Time now);
  bool can_send(Time now, bool force) const;
  void poll_deferred_pli(Time now);
  void record_socket_flush(std::uint64_t bytes, std::chrono::nanoseconds duration, Time now);
  /// The host's own queue ahead of a new frame (its socket's unsent bytes and its writer's),
  /// in time at the link's rate, where the host can read it; none where it cannot. While
  /// it is known it is the queue the control reads: acknowledgements that take longer (a
  /// round trip, a way back busy with an upload) neither lower the picture nor hold frames
  /// back, since the host's own queue says how far the link keeps up.
  void set_host_queue(std::optional<std::chrono::milliseconds> queue) { host_queue_ = queue; }

  // ---- state the session reads ----
  /// A keyframe is owed (creation, reset, served request, relevant preset change); the
  /// session clears it once it asked its encoder for one.
  bool refresh_pending() const { return refresh_pending_; }
  void clear_refresh_pending() { refresh_pending_ = false; }
  StreamQualityPreset preset() const { return preset_; }
  /// The bitrate fixed by hand, if one is.
  std::optional<Bitrate> fixed_bitrate() const {
    return fixed_bitrate_enabled_ ? std::optional(Bitrate{fixed_bitrate_}) : std::nullopt;
  }
  std::uint32_t fps_target() const { return fps_target_; }
  std::uint32_t fps_cap() const { return fps_cap_; }
  float quality_scale() const { return quality_scale_; }
  std::uint8_t quality_tier() const { return quality_tier_; }
  double queue_delay_ms() const { return queue_delay_ms_; }
  std::optional<double> min_rtt_ms() const { return min_rtt_; }
  double bitrate_trend_factor() const { return trend_; }
  double keyframe_budget_level() const { return budget_level_; }
  std::uint32_t keyframe_budget_overflows() const { return budget_overflows_; }
  bool deferred_keyframe_request() const { return deferred_; }
  bool served_keyframe_pending() const { return served_pending_; }
  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t lost() const { return lost_.size(); }
  bool relay() const { return relay_; }

 private:
  struct Sent {
    Time at;
    std::uint32_t seq;
    std::uint64_t bytes;
  };
  enum class Tri : std::uint8_t { unset, off, on };

  VideoQosController(bool relay, ProfileSource profile, Time now);
  proto::records::DynamicNetworkProfile profile() const { return profile_(); }
  std::uint8_t preset_tier() const;
  bool auto_preset() const { return preset_ == StreamQualityPreset::Auto; }
  std::uint32_t cap_clamped() const { return std::clamp<std::uint32_t>(fps_cap_, 1, 144); }
  void clamp_target();
  double refill(Time now);  // returns the capacity
  void serve_keyframe(Time now);
  void defer_keyframe(std::uint32_t seq, Time now);
  void fps_step(float ratio, double w, std::uint8_t c0, Time now);
  void start_probe() {
    probing_ = true;
    probe_acks_ = 0;
  }
  void note_quality_cut(Time now);
  // FEC on at group 6 (or kept at its group), the calm count restarted.
  void protect_with_fec();
  void count_budget_overflow();

  // ---- the steps of an acknowledgement ----
  // The queueing an acknowledged frame shows.
  struct QueueReading {
    double delay_ms = 0;  // the link's queueing delay (what the adaptation follows)
    double frame_ms = 0;  // this frame's round trip above the minimum
    double slope = 0;     // how that grows over the last frames, in ms per frame
  };
  /// A keyframe request (or an undecodable picture): served now, or deferred while too soon
  /// after the last one or beyond the keyframe budget.
  void on_keyframe_request(std::uint32_t seq, bool loss, Time now);
  /// The frame acknowledged, taken off the frames in flight (or recently lost); earlier
  /// frames leave the frames in flight, those under 600 ms old into the lost ones.
  std::optional<Sent> take_acked_frame(std::uint32_t seq, Time now);
  /// Round trip of the frame, into the RTT means and the 10-s minimum; returns it.
  double measure_round_trip(const Sent& frame, Time now);
  QueueReading read_queue(double rtt, std::uint16_t render_delay_ms);
  /// The bitrate trend: down on loss or a growing queue, slowly back up when calm.
  void follow_bitrate_trend(const QueueReading& queue, bool loss, std::uint16_t jitter_ms);
  /// A probe that meets congestion within its first five acknowledgements is taken back
  /// (frame rate down a quarter, quality down a fifth, a cooldown); true when it was.
  bool probe_backs_off(double w, Time now);
  /// The congestion and calm streaks (and FEC with them); true on the first congested one.
  bool count_congestion(double w, bool loss, bool recovered);
  /// The auto preset's quality: cut on congestion, raised a step when calm and at full rate,
  /// then the frame rate follows.
  void adapt_auto_quality(double w, bool first_congested, bool active, std::uint8_t c0, Time now);
  static std::uint16_t smooth(std::uint16_t old, std::uint16_t fresh);

  ProfileSource profile_;
  // Link and settings.
  bool relay_ = false;
  bool acks_seen_ = false;
  std::optional<std::chrono::milliseconds> host_queue_;
  StreamQualityPreset preset_ = StreamQualityPreset::Auto;
  Tri dynamic_fps_ = Tri::unset;
  bool fixed_height_enabled_ = false;
  std::uint32_t fixed_height_ = 720;
  bool fixed_bitrate_enabled_ = false;
  std::uint32_t fixed_bitrate_ = 0;
  std::uint32_t fps_cap_ = 60;
  std::uint32_t fps_target_ = 60;
  float quality_scale_ = 1.0F;
  std::uint8_t quality_tier_ = 0;
  // Measurements.
  std::deque<Sent> in_flight_, lost_;
  std::deque<Time> enqueue_times_;
  std::deque<double> rtt_samples_;
  double prev_rtt_mean_ = 0, cur_rtt_mean_ = 0;
  std::deque<std::pair<Time, double>> min_rtt_window_;
  std::optional<double> min_rtt_;
  std::deque<double> queue_samples_;
  double last_rtt_ = 0;
  double queue_delay_ms_ = 25;
  std::optional<double> smoothed_rate_;
  double trend_ = 1.0;
  std::optional<Time> last_ack_;
  std::uint16_t capture_tenths_ = 0, encode_tenths_ = 0, flush_tenths_ = 0;
  // Keyframe requests.
  Time budget_refill_;
  double budget_rate_ = 262'144.0;
  double budget_level_ = 0;
  std::uint32_t budget_overflows_ = 0;
  std::optional<Time> last_served_;
  bool served_pending_ = false;
  bool deferred_ = false;
  std::optional<Time> deferred_at_;
  std::uint32_t deferred_seq_ = 0;
  std::uint32_t last_keyframe_seq_ = 0;
  bool refresh_pending_ = true;
  std::optional<Time> last_loss_drop_;
  // Adaptation.
  bool reduced_recently_ = false;
  std::uint32_t acks_since_reduction_ = 0;
  std::optional<Time> quality_change_;
  bool severe_ = false;
  bool probing_ = false;
  std::uint8_t probe_acks_ = 0;
  std::uint8_t cooldown_ = 0, raise_streak_ = 0, cut_streak_ = 0, congestion_streak_ = 0, good_streak_ = 0,
               slow_flush_streak_ = 0;
  std::deque<Time> congestion_events_;
  std::uint8_t hold_level_ = 0;
  std::optional<Time> hold_start_;
  // FEC.
  std::uint8_t fec_group_ = 0;
  std::uint16_t fec_good_ = 0;
};

}  // namespace tavo::remote::video
