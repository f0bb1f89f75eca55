#pragma once
// The media side of one controller session: what the session's receive tasks feed in
// (video and audio packets, the host's cursor and pipeline reports) and what the
// front-end's consumers take out, with the video acknowledgements and keyframe requests
// that go back to the host. The session owns one ClientMedia and lends it its MediaLink,
// the two ways out to the host: one non-blocking datagram on the fast path, or a push onto
// the ordered outbound queue. Nothing here ever waits.
//
// Concurrency: every operation may be called from any thread at the same time; each
// field has its own lock or is atomic, and no lock is held while calling the link or the
// frame store.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/waker.hpp"
#include "proto/wire/cursor.hpp"
#include "proto/wire/qos.hpp"
#include "proto/wire/video.hpp"
#include "remote/frame_ws/frame_store.hpp"
#include "remote/frame_ws/picture_decode.hpp"
#include "remote/frame_ws/rx_stats.hpp"

namespace tavo::remote::frame_ws {

inline constexpr std::string_view kPeerDisconnected = "remote peer disconnected";
inline constexpr std::string_view kSendChannelClosed = "remote send channel closed";
inline constexpr std::string_view kConnectionClosed = "remote connection closed";

/// The session's ways to the host.
class MediaLink {
 public:
  virtual ~MediaLink() = default;
  virtual bool is_connected() const = 0;
  /// One sealed datagram on the fast path, without waiting; false when not sent.
  virtual bool try_send_udp_ctrl_now(std::span<const std::uint8_t> bytes) = 0;
  /// A binary item onto the ordered outbound queue; false when the queue is closed.
  virtual bool queue_binary(std::vector<std::uint8_t> bytes) = 0;
};

/// The host's pipeline as the front-end shows it.
struct PipelineTelemetryView {
  std::uint64_t recovered_frames = 0;
  float capture_ms = 0;
  float encode_ms = 0;
  float pacer_ms = 0;
  float decode_ms = 0;
  std::uint16_t backlog_kib = 0;
  std::uint8_t quality_tier = 0;
  std::uint8_t fec_level = 0;
  bool fec_active = false;
  bool degraded = false;
  bool still = false;
};

class ClientMedia {
 public:
  static constexpr std::size_t kAudioQueueMax = 18;

  explicit ClientMedia(std::shared_ptr<LatestRemoteFrameStore> store,
                       std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now());

  const std::shared_ptr<LatestRemoteFrameStore>& frame_store() const { return store_; }

  // ---- receive side ----
  /// One video record: pictures are decoded into the store, encoded units queued there;
  /// acknowledgements go out through `link` as the rules say. Never fails.
  void ingest_inbound_video_packet(MediaLink& link, std::span<const std::uint8_t> packet);
  /// One audio record: queued (at most 18, duplicates of a queued seq dropped).
  void ingest_inbound_audio_packet(std::span<const std::uint8_t> packet);
  void set_cursor_shape(const proto::wire::CursorShapeSync& cursor);
  void set_pipeline_telemetry(const proto::wire::QosPipelineTelemetry& telemetry);
  /// The fast path's loss and recovery marks for the next acknowledgement (bits 1 and 2).
  void add_pending_ack_flags(std::uint8_t flags);
  void count_recovered_frame() { recovered_.fetch_add(1, std::memory_order_relaxed); }
  /// The subscribed target's resolution, when known: larger pictures are refused unread.
  void set_picture_limit(std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution);

  // ---- front-end side ----
  proto::wire::VideoFrameAck enrich_ack(proto::wire::VideoFrameAck ack);
  /// An acknowledgement from the front-end after it decoded a unit: from now on the
  /// session no longer acknowledges encoded units itself.
  Result<void> send_video_ack(MediaLink& link, const proto::wire::VideoFrameAck& ack);
  /// Asks the host for a keyframe (flags | 1), over both ways at once.
  Result<void> request_keyframe_with_flags(MediaLink& link, std::uint8_t flags);
  std::uint32_t audio_seen() const { return audio_counter_.value(); }
  [[nodiscard]] Notifier::Subscription subscribe_audio(const std::shared_ptr<Waker>& waker) {
    return audio_counter_.subscribe(waker);
  }
  /// The queued records after `last_audio_seq` (0: all), oldest first, and the new cursor;
  /// the queue is emptied.
  std::pair<std::uint32_t, std::vector<SharedBytes>> drain_audio_packets(std::uint32_t last_audio_seq);
  proto::wire::CursorShapeSync latest_cursor_shape() const;
  PipelineTelemetryView pipeline_telemetry() const;
  bool front_end_acks() const { return front_end_acks_.load(std::memory_order_relaxed); }
  void set_front_end_acks() { front_end_acks_.store(true, std::memory_order_relaxed); }
  std::uint16_t decode_tenths_ms() const { return decode_tenths_.load(std::memory_order_relaxed); }

 private:
  void send_ack(MediaLink& link, proto::wire::VideoFrameAck ack);

  std::shared_ptr<LatestRemoteFrameStore> store_;
  std::mutex rx_mu_;
  ClientRxArrivalStats rx_;
  Rgb565BaseSlot rgb565_base_;
  std::atomic<std::uint16_t> decode_tenths_{0};
  std::atomic<bool> front_end_acks_{false};
  std::atomic<std::uint8_t> pending_ack_flags_{0};
  std::atomic<std::uint64_t> recovered_{0};
  std::mutex limit_mu_;
  PictureLimit limit_;
  std::mutex audio_mu_;
  std::deque<std::pair<std::uint32_t, SharedBytes>> audio_;
  WatchCounter audio_counter_;
  mutable std::shared_mutex cursor_mu_;
  proto::wire::CursorShapeSync cursor_;
  mutable std::shared_mutex telemetry_mu_;
  std::optional<proto::wire::QosPipelineTelemetry> telemetry_;
};

}  // namespace tavo::remote::frame_ws
