#pragma once
// HostMedia: the frames, encoded video and audio of this device as a host serves them. The
// newest raw frame (polled from the capture bridge: the broadcast frame ring, or the X11
// stand-in, or pushed by a producer), the queue of encoded units that a producer may push,
// and the audio packets. A part of LocalAgentHostBackend, which hands it to the host server
// as the frame service; it reads the rest of the host only through the clock and the pause
// switch it is given.
//
// Every operation is safe to call from any thread: each field has its own lock or is
// atomic, and no operation holds two of the locks at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include "proto/wire/adpcm.hpp"
#include "remote/server/backend.hpp"

namespace tavo::app {

namespace srv = remote::server;

/// One encoded video unit waiting for viewers.
struct QueuedVideoUnit {
  srv::SharedBytes data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t timing = 0;
  bool keyframe = false;
  std::uint8_t codec = 0;  // 0 H.264, 1 HEVC
};

class HostMedia final : public srv::FrameService {
 public:
  /// `desktop`: frames come from a capturer that pushes them (numbered from 0), none of
  /// its own; otherwise a placeholder picture until the bridge or a producer has one.
  /// `now`: milliseconds since the epoch. `paused`: whether hosting is paused.
  HostMedia(bool desktop, std::function<std::uint64_t()> now, std::function<bool()> paused);

  // ---- producers ----
  void push_frame_rgba(std::uint32_t width, std::uint32_t height, std::uint16_t timing, srv::SharedBytes pixels);
  void push_frame_video(std::uint32_t width, std::uint32_t height, std::uint16_t timing, bool keyframe,
                        std::uint8_t codec, srv::SharedBytes data);
  void push_audio_pcm24k_le(std::span<const std::uint8_t> bytes);
  void push_audio_pcm16_interleaved(std::span<const std::int16_t> samples);
  void clear_queued_audio();
  void clear_video_queue();
  std::optional<srv::EncodedVideoFrame> latest_h264_frame(std::string_view target_id, std::uint32_t after_seq);
  std::uint64_t keyframe_requests() const { return keyframe_requests_.load(); }
  std::uint64_t last_capture_ms() const { return last_capture_ms_.load(); }
  /// Forgets when the desktop capturer was last asked for a frame (sessions ended).
  void forget_last_capture() { last_capture_ms_.store(0); }
  /// The size of the newest picture: the producer's, else the frame's (the placeholder's).
  std::pair<std::uint32_t, std::uint32_t> picture_size();

  // ---- srv::FrameService ----
  std::optional<std::uint32_t> latest_frame_seq(std::string_view target_id) override;
  std::optional<remote::video::CapturedFrame> latest_rgba_frame(std::string_view target_id) override;
  /// On a phone: the newest picture while the screen is shared and the picture has the
  /// screen's size now (SCREEN_NOT_SHARED, SCREEN_PICTURE_PENDING otherwise).
  Result<remote::video::CapturedFrame> capture_frame(std::string_view target_id) override;
  bool has_native_h264_ring(std::string_view) override { return false; }
  void request_h264_keyframe(std::string_view) override { keyframe_requests_.fetch_add(1); }
  void set_h264_bitrate(std::string_view, std::uint32_t) override {}
  void set_h264_fps(std::string_view target_id, std::uint32_t fps) override;
  void set_h264_max_height(std::string_view, std::uint32_t height) override { h264_max_height_.store(height); }
  void set_preferred_stream_h264(std::string_view, bool on) override { prefer_h264_.store(on); }
  void set_preferred_stream_hevc(std::string_view, bool on) override { prefer_hevc_.store(on); }
  std::shared_ptr<Notifier> frame_notify() override { return nullptr; }
  /// A phone's target is its picture: a picture of another size than the one before (its
  /// screen changed size) is a change of the target list, which sessions send again; so is
  /// the start or end of the screen's sharing, on every platform.
  std::uint64_t targets_topology_epoch() override;
  std::uint32_t last_capture_tenths_ms(std::string_view) override { return 0; }
  std::optional<srv::EncodedVideoFrame> latest_video_frame(std::string_view target_id,
                                                           std::uint32_t after_seq) override;
  std::optional<proto::wire::CursorShapeSync> latest_cursor_shape(std::string_view) override;
  srv::AudioPoll next_audio_frame(std::string_view target_id, std::uint32_t after_seq) override;
  void wake_capture(std::string_view, std::uint32_t) override {}

 private:
  void request_keyframe_limited(std::uint64_t min_gap_ms);
  /// Counts a change of the picture's size from (w, h) to (nw, nh).
  void note_size(std::uint32_t w, std::uint32_t h, std::uint32_t nw, std::uint32_t nh);
  /// The newest picture (taken from the bridge when it has a new one) and the size the
  /// bridge gave it, before any bound scaled it down ((0, 0): none taken yet).
  std::pair<remote::video::CapturedFrame, std::pair<std::uint32_t, std::uint32_t>> take_picture();
  /// A buffer for the next picture (under frame_mu_): a free one of the two, else a new one.
  std::shared_ptr<std::vector<std::uint8_t>> picture_buffer();

  const bool desktop_;
  const std::function<std::uint64_t()> now_;
  const std::function<bool()> paused_;

  std::shared_mutex frame_mu_;
  remote::video::CapturedFrame latest_frame_;
  std::pair<std::uint32_t, std::uint32_t> latest_source_{0, 0};  // the bridge's size of latest_frame_
  /// The buffers the producer's last pictures were converted into (under frame_mu_): one
  /// that nobody else holds any more takes the next picture, so a capture writes into pages
  /// already mapped instead of faulting in and zeroing megabytes every time. Two: one may
  /// still be read. (The in-app recorder's pictures come in buffers of their own.)
  std::array<std::shared_ptr<std::vector<std::uint8_t>>, 2> picture_buffers_;
  std::size_t next_buffer_ = 0;
  std::mutex video_mu_;
  std::deque<QueuedVideoUnit> video_queue_;
  std::optional<QueuedVideoUnit> keyframe_unit_;
  std::mutex encoder_mu_;
  proto::wire::ImaAdpcmStereoEncoder audio_encoder_{24'000};
  std::mutex audio_mu_;
  std::deque<std::pair<std::uint32_t, srv::SharedBytes>> audio_queue_;

  std::atomic<std::uint64_t> keyframe_requests_{0};
  std::atomic<std::uint64_t> last_keyframe_request_ms_{0};
  std::atomic<std::uint64_t> last_audio_push_ms_{0};
  std::atomic<std::uint64_t> last_capture_ms_{0};
  std::atomic<std::uint32_t> capture_w_{0}, capture_h_{0};
  std::atomic<std::uint64_t> size_changes_{0};  // how often the picture changed its size
  std::atomic<bool> sharing_{false};               // the screen's sharing as last seen
  std::atomic<std::uint64_t> sharing_changes_{0};  // how often it was seen to change
  std::atomic<std::uint32_t> h264_max_height_{0};
  std::atomic<std::uint32_t> h264_fps_{60};
  std::atomic<std::uint32_t> frame_seq_{1};   // this host's numbering of the frames it serves
  std::atomic<std::uint32_t> bridge_seq_{0};  // the capture bridge's number of the last picture taken
  std::atomic<bool> prefer_h264_{true}, prefer_hevc_{false};
};

}  // namespace tavo::app
