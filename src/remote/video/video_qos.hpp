#pragma once
// The viewer's side of one host session's video: the viewer's choices (quality preset,
// frame-rate cap, a height or bitrate fixed by hand) turned into the numbers the session
// streams with (frame rate, maximum height, the bitrate the viewer chose, quantiser
// bounds), and the controller's acknowledgements turned into key frames (requests spaced
// and budgeted) and parity (on while the controller reports loss).
//
// It keeps no view of the link: the link's rate is the session's one estimate (a
// LinkEstimate, in SendBacklog), and the video's budget from it sets the encoder's target. Where no
// estimate exists (a transport whose drain cannot be read) this gives the preset's own
// bitrate, and holds frames to a few the controller has not acknowledged.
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
#include "base/bitrate.hpp"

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

  // ---- the viewer's choices ----
  void reset_for_link(bool relay, Time now = std::chrono::steady_clock::now());
  void reset(Time now = std::chrono::steady_clock::now()) { reset_for_link(relay_, now); }
  void set_dynamic_fps(bool on);
  /// Returns whether a fixed bitrate is in force.
  bool apply_quality_preset(StreamQualityPreset preset, bool fixed_height, std::uint32_t height, bool fixed_bitrate,
                            std::uint32_t kbps);
  /// The frame rate asked for (1..144) under the preset's cap.
  std::uint32_t effective_stream_fps(std::uint32_t requested) const;
  /// 0 = no limit.
  std::uint32_t target_max_height(std::uint32_t requested, bool apply_caps) const;
  /// The preset's bitrate (the one fixed by hand where one is): the encoder's target where
  /// the link has no estimate, and a ceiling on the link's budget for a preset other than
  /// the automatic one.
  Bitrate target_bitrate(bool relay, bool lan, bool hevc) const;
  std::uint8_t fec_group_size() const;
  std::pair<std::uint8_t, std::uint8_t> h264_qp_bounds() const;
  /// The preset's quality ratio (the automatic preset's is 1).
  float quality_ratio() const;
  void record_stage_timings(std::uint16_t capture_tenths, std::uint16_t encode_tenths);
  std::array<std::uint8_t, 11> snapshot_telemetry(bool still) const;

  // ---- feedback ----
  /// Frame `out_seq` of `bytes` went to the writer (`counts`: it is owed an
  /// acknowledgement; 0 bytes: nothing was sent).
  void record_frame_enqueued(std::uint32_t out_seq, std::uint64_t bytes, bool counts, Time now);
  void on_ack(const proto::wire::VideoFrameAck& ack, Time now);
  /// Where the link has no estimate to pace it: whether a frame may go now, with a few
  /// unacknowledged at most (`force`: whatever is unacknowledged).
  bool can_send(Time now, bool force) const;
  void poll_deferred_pli(Time now);
  /// A frame of `bytes` took `duration` to hand over: the pipeline's telemetry.
  void record_socket_flush(std::uint64_t bytes, std::chrono::nanoseconds duration, Time now);

  // ---- state the session reads ----
  /// A keyframe is owed (creation, reset, served request, relevant preset change); the
  /// session clears it once it asked its encoder for one.
  bool refresh_pending() const { return refresh_pending_; }
  void clear_refresh_pending() { refresh_pending_ = false; }
  StreamQualityPreset preset() const { return preset_; }
  /// The bitrate fixed by hand, if one is.
  std::optional<Bitrate> fixed_bitrate() const {
    return fixed_bitrate_enabled_ ? std::optional(fixed_bitrate_) : std::nullopt;
  }
  std::uint8_t quality_tier() const { return preset_tier(); }
  double keyframe_budget_level() const { return budget_level_; }
  std::uint32_t keyframe_budget_overflows() const { return budget_overflows_; }
  bool deferred_keyframe_request() const { return deferred_; }
  bool served_keyframe_pending() const { return served_pending_; }
  std::size_t in_flight() const { return in_flight_.size(); }
  bool relay() const { return relay_; }

 private:
  struct Sent {
    Time at;
    std::uint32_t seq;
  };
  enum class Tri : std::uint8_t { unset, off, on };

  VideoQosController(bool relay, ProfileSource profile, Time now);
  proto::records::DynamicNetworkProfile profile() const { return profile_(); }
  std::uint8_t preset_tier() const;
  /// The budget of key-frame bytes refilled to `now`; returns its capacity.
  double refill(Time now);
  void serve_keyframe(Time now);
  void defer_keyframe(std::uint32_t seq, Time now);
  /// A keyframe request (or an undecodable picture): served now, or deferred while too soon
  /// after the last one or beyond the keyframe budget.
  void on_keyframe_request(std::uint32_t seq, Time now);
  void count_budget_overflow();
  static std::uint16_t smooth(std::uint16_t old, std::uint16_t fresh);

  ProfileSource profile_;
  // The viewer's choices.
  bool relay_ = false;
  bool acks_seen_ = false;
  StreamQualityPreset preset_ = StreamQualityPreset::Auto;
  Tri dynamic_fps_ = Tri::unset;
  bool fixed_height_enabled_ = false;
  std::uint32_t fixed_height_ = 720;
  bool fixed_bitrate_enabled_ = false;
  Bitrate fixed_bitrate_;
  // Frames not acknowledged yet, oldest first.
  std::deque<Sent> in_flight_;
  std::uint16_t capture_tenths_ = 0, encode_tenths_ = 0, flush_tenths_ = 0;
  // Keyframe requests.
  Time budget_refill_;
  double budget_rate_ = 262'144.0;  // bytes a second
  double budget_level_ = 0;
  std::uint32_t budget_overflows_ = 0;
  std::optional<Time> last_served_;
  bool served_pending_ = false;
  bool deferred_ = false;
  std::optional<Time> deferred_at_;
  std::uint32_t deferred_seq_ = 0;
  std::uint32_t last_keyframe_seq_ = 0;
  bool refresh_pending_ = true;
  // Parity: the group, and the acknowledgements without loss since it was last needed.
  std::uint8_t fec_group_ = 0;
  std::uint16_t fec_good_ = 0;
};

}  // namespace tavo::remote::video
