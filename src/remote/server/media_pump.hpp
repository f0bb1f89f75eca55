#pragma once
// The video half of a host session: for an authenticated session with a subscribed
// target it decides on every pass which source to use (the device's own encoded ring,
// the shared stream hub, or RGBA frames encoded per session), how often to take a frame,
// and hands finished packets to the writer's video queue without waiting (a full queue
// drops the frame). It answers the controller's video acknowledgements, pauses the UDP
// fast path when the controller keeps asking for key frames, and reports the pipeline's
// state to the controller.
//
// Runs on the session's strand; only the encoders run on the encode pool, one job per
// session at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "remote/net/drain.hpp"
#include "remote/server/media.hpp"
#include "remote/server/outbound.hpp"
#include "remote/server/session_state.hpp"
#include "remote/server/send_backlog.hpp"
#include "remote/server/video_budget.hpp"

namespace tavo::remote::server {

/// How often a session without a subscribed target looks at its duties.
inline constexpr std::chrono::milliseconds kNoSubscriptionTick{80};

struct MediaPumpLinks {
  std::string session_id;
  std::shared_ptr<FrameService> frames;
  std::shared_ptr<MediaServices> services;
  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<VideoQueue> video;
  std::shared_ptr<Waker> waker;
  boost::asio::any_io_executor strand;
  std::function<proto::records::DynamicNetworkProfile()> profile;
  bool relayed = false;
  bool lan = false;
  bool loopback = false;
  bool udp_peer_preset = false;  // the connection came over the reliable UDP stream
  /// What the connection holds beyond what its link carried (the writer counts into it),
  /// the connection's drain, and the bytes of control items waiting for the writer. Video
  /// goes only while the link keeps up; without them it is paced by the quality control
  /// alone.
  std::shared_ptr<SendBacklog> backlog;
  std::function<std::optional<net::DrainReading>()> drain;
  std::function<std::size_t()> control_waiting;
};

class MediaPump {
 public:
  explicit MediaPump(MediaPumpLinks links);
  ~MediaPump();
  MediaPump(const MediaPump&) = delete;
  MediaPump& operator=(const MediaPump&) = delete;

  /// A request changed the subscription or the codec preference (`resubscribe`: it was a
  /// subscribe_stream, which restarts even for the same target).
  void restart(const StreamSlots& slots, bool resubscribe, SteadyTime now);

  /// The targets changed and the subscribed one moved (or went away): no hub or quality
  /// control is told here.
  void retarget(const std::optional<std::string>& target, SteadyTime now);

  /// One pass: frame rate, pipeline report, frames. Returns when the session's wait should
  /// end at the latest; none while an encode job runs (only its result matters then).
  std::optional<SteadyTime> pass(SteadyTime now);

  /// `via_fast_path`: the ack came over UDP; `escalate`: it may count towards a UDP pause.
  void on_ack(const proto::wire::VideoFrameAck& ack, bool via_fast_path, bool escalate,
              SteadyTime now);
  void on_flush(const FlushReport& report, SteadyTime now);
  void on_input(SteadyTime now);

  bool encode_result_ready() const;
  /// The hub has published a unit since the last pass looked: a pass now sends it at once
  /// instead of at the pass's own time.
  bool hub_unit_waiting() const;
  void take_encode_result(SteadyTime now);

  /// The frame rate a device is asked to capture at after input.
  std::uint32_t effective_fps() const { return effective_fps_; }
  const std::optional<std::string>& target() const { return target_; }
  /// The escalation level reached (UDP pauses queued so far).
  std::uint8_t escalation_level() const { return esc_level_; }

  /// The hub's new-frame signal, when there is a hub.
  std::shared_ptr<Notifier> hub_notifier() const;
  /// The session ends: the running job is abandoned, the hub forgets the session.
  void end();

 private:
  struct JobSlot;
  bool try_send(ServerVideoOutbound item, SteadyTime now);
  /// Reads the connection's drain: the backlog's rate and queue.
  void probe_link(SteadyTime now);
  /// Whether the link has room for another frame (always, without a drain to read).
  bool link_allows(SteadyTime now);
  /// Whether the controller's acknowledgements let a frame go (always on a paced link).
  bool acks_allow(SteadyTime now) const;
  /// Whether the frame at hand, of `bytes`, fits the link's room (SendBacklog::video_may_take).
  bool link_takes(std::size_t bytes) const;
  /// The encoder's target (bits per second), one answer: once the link is paced what the
  /// link's budget gives, before that the quality control's own.
  std::uint32_t encoder_bitrate() const;
  /// What the video may spend of the paced link.
  VideoBudget budget() const;
  /// Pads the frame at hand to probe the link upward, where the budget asks for it.
  void pad_to_probe(ServerVideoOutbound& item, SteadyTime now);
  /// Bytes of control items queued for the writer (0 without a way to ask).
  std::size_t control_waiting() const;
  void start_encode_job(bool non_lan);
  void abort_job();
  std::optional<SteadyTime> encoded_path(SteadyTime now, bool room, bool idle, bool& served);
  std::optional<SteadyTime> rgba_path(SteadyTime now, bool room);

  MediaPumpLinks links_;
  std::shared_ptr<StreamHub> hub_;
  std::unique_ptr<VideoQos> qos_;

  std::optional<std::string> target_;
  bool prefer_h264_ = false;
  bool prefer_hevc_ = false;
  std::uint32_t requested_fps_ = 60;
  std::uint32_t effective_fps_ = 60;
  std::chrono::microseconds interval_{16'666};
  std::uint32_t last_sent_seq_ = 0;
  SteadyTime next_frame_at_{};
  SteadyTime last_frame_at_{};
  SteadyTime last_input_at_{};
  SteadyTime last_telemetry_{};
  std::uint32_t idle_fps_ = 4;
  bool force_keyframe_ = true;
  bool sw_h264_failed_ = false;
  std::shared_ptr<const void> previous_frame_;

  std::uint32_t hub_seq_seen_ = 0;  // the hub's last published unit when a pass last looked
  bool hub_active_ = false;         // the last pass served this session from the hub

  std::shared_ptr<JobSlot> job_;
  bool job_running_ = false;

  // Pacing by the link: set once a reading of the drain has come.
  bool link_paced_ = false;
  bool unit_waits_for_room_ = false;  // the hub's next unit is larger than the link's room now
  bool held_ = false;                 // the last pass found no room for a picture
  SteadyTime last_probe_{};

  // Key-frame escalation.
  std::optional<SteadyTime> esc_window_start_;
  std::uint8_t esc_count_ = 0;
  std::optional<SteadyTime> esc_last_at_;
  std::uint32_t esc_last_seq_ = 0;
  std::uint8_t esc_level_ = 0;
  bool fast_path_decodes_ = false;
};

}  // namespace tavo::remote::server
