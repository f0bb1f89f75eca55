#pragma once
// The video services a host session drives: the shared stream hub (one encoder per target
// for all viewers), the per-session video quality control, and the two frame encoders.
// The live-video code supplies the hub and the quality control through MediaServices; the
// stand-ins here are what a host without them does: no hub (a device's own encoded ring
// and RGBA frames only) and a quality control that paces by the requested rate alone. The
// encoders are the live-video code's (zlib or raw RGBA on the LAN, quantised RGB565 with
// deltas on slower links).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/records/network_profile.hpp"
#include "proto/wire/qos.hpp"
#include "proto/wire/video.hpp"
#include "remote/server/backend.hpp"
#include "remote/server/session_state.hpp"
#include "base/bitrate.hpp"

namespace tavo::remote::server {

/// What a session asks of the hub for one target.
struct HubSubscriberSettings {
  std::uint32_t fps = 0;
  float quality = 1.0F;
  std::uint32_t bitrate_bps = 0;
  std::optional<std::uint32_t> max_height;
  std::pair<std::uint8_t, std::uint8_t> qp_bounds{0, 0};
  bool prefer_h264 = false;
  bool prefer_hevc = false;
  bool active = false;
  bool idle = false;
  bool link_held = false;      // the link holds the session's video back now
  Bitrate link_rate;     // what the link was measured to carry; 0 = not known
};

/// One encoded unit from the hub: a complete video packet, or, when `header` is set, its
/// payload alone (the hub's unit itself, shared by every viewer and never copied).
struct SharedVideoPacket {
  std::uint32_t frame_seq = 0;
  SharedBytes packet;
  std::optional<std::array<std::uint8_t, proto::wire::VideoFrameHeader::kSize>> header;
};

class StreamHub {
 public:
  virtual ~StreamHub() = default;
  virtual void sync_subscriber(std::string_view session_id, std::string_view target_id,
                               const HubSubscriberSettings& settings, bool force_keyframe) = 0;
  virtual std::optional<SharedVideoPacket> take_shared_frame(std::string_view session_id,
                                                             std::string_view target_id,
                                                             std::uint32_t after_seq) = 0;
  virtual void mark_shared_frame_sent(std::string_view session_id, std::string_view target_id,
                                      std::uint32_t seq) = 0;
  virtual void remove_session(std::string_view session_id) = 0;
  virtual void reset_subscriber_for_resubscribe(std::string_view session_id,
                                                std::string_view target_id) = 0;
  virtual bool is_sw_h264_failed(std::string_view target_id) = 0;
  /// Signalled when a new shared frame is ready.
  virtual std::shared_ptr<Notifier> frame_ready() = 0;
  /// The sequence number of the unit published last (any target), read without the hub's
  /// lock: whether something new may be waiting.
  virtual std::uint32_t last_published_seq() = 0;
};

class VideoQos {
 public:
  virtual ~VideoQos() = default;
  virtual void reset_for_link(bool relayed) = 0;
  /// The request clamped to 1..=144 under the caps of the stream quality preset.
  virtual std::uint32_t effective_stream_fps(std::uint32_t requested) = 0;
  /// Where the link is not paced by its drain: whether a frame may go now (a few frames
  /// unacknowledged at most).
  virtual bool can_send(SteadyTime now, bool lan) = 0;
  /// True when the controller needs a key frame now.
  virtual bool on_ack(const proto::wire::VideoFrameAck& ack, SteadyTime now) = 0;
  virtual void record_frame_enqueued(std::uint32_t seq, std::size_t bytes, SteadyTime now) = 0;
  virtual void record_socket_flush(std::uint32_t seq, std::size_t bytes,
                                   std::chrono::nanoseconds took, SteadyTime now) = 0;
  /// Capture and encode times of a frame, in tenths of a millisecond (smoothed inside).
  virtual void record_stage_timings(std::uint32_t capture, std::uint32_t encode) = 0;
  virtual void record_frame_size(std::uint32_t width, std::uint32_t height) = 0;
  /// Parity group size; 0 means no parity.
  virtual std::uint8_t fec_group_size() = 0;
  /// True when a deferred key-frame request is due now.
  virtual bool poll_deferred_pli(SteadyTime now) = 0;
  /// The encoder's target where the link's rate is not known (no reading of its drain).
  virtual Bitrate target_bitrate(bool relayed, bool lan, bool hevc) = 0;
  /// The bitrate the viewer chose (a preset's own, or one fixed by hand), which the link's
  /// budget never exceeds; none for the automatic preset, which takes what the link gives.
  virtual std::optional<Bitrate> chosen_bitrate(bool relayed, bool lan, bool hevc) {
    (void)relayed, (void)lan, (void)hevc;
    return std::nullopt;
  }
  virtual std::optional<std::uint32_t> target_max_height(bool non_lan) = 0;
  virtual std::pair<std::uint8_t, std::uint8_t> h264_qp_bounds() = 0;
  virtual float quality_factor() = 0;
  virtual proto::wire::QosPipelineTelemetry snapshot_telemetry(bool idle) = 0;
  /// The controller's quality preset with its height and bit-rate limits and its dynamic
  /// frame-rate choice. Default: nothing (a control that paces by the requested rate).
  virtual void apply_quality(const StreamQualityRequest& request) { (void)request; }
};

/// What a blocking encode job hands back.
struct EncodeJobResult {
  SharedBytes packet;  // a complete video packet, or null
  std::uint32_t frame_seq = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t capture_tenths_ms = 0;
  std::uint32_t encode_tenths_ms = 0;
  std::shared_ptr<const void> keep_frame;  // the non-LAN encoder's reference for the next delta
  bool unchanged = false;                  // non-LAN: same picture as before, nothing to send
  bool wants_keyframe = false;
};

class MediaServices {
 public:
  virtual ~MediaServices() = default;
  /// The one hub of this frame source, or null.
  virtual std::shared_ptr<StreamHub> hub_for(const std::shared_ptr<FrameService>& frames) = 0;
  virtual std::unique_ptr<VideoQos> new_qos(bool relayed,
                                            const proto::records::DynamicNetworkProfile& profile) = 0;
  /// Blocking: the newest RGBA frame at full size (LAN links).
  virtual Result<EncodeJobResult> encode_lan(FrameService& frames, std::string_view target_id,
                                             bool force_keyframe) = 0;
  /// Blocking: the newest frame for a slower link, at most `max_height` high, coded against
  /// `previous` (null for a key frame).
  virtual Result<EncodeJobResult> encode_wan(FrameService& frames, std::string_view target_id,
                                             std::optional<std::uint32_t> max_height,
                                             std::shared_ptr<const void> previous,
                                             bool force_keyframe) = 0;
};

/// A raw RGBA key-frame packet of `frame` (header and pixels), or null for an empty frame.
SharedBytes raw_rgba_packet(const video::CapturedFrame& frame);

/// The header of that packet alone, for pixels sent from the frame's own buffer.
std::array<std::uint8_t, proto::wire::VideoFrameHeader::kSize> raw_rgba_header(const video::CapturedFrame& frame);

}  // namespace tavo::remote::server
