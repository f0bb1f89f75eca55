#pragma once
// The controller's latest-frame store of one host session: the newest decoded RGBA
// picture and a short ordered queue of encoded H.264/HEVC access units waiting for the
// front-end. It decides which unit each consumer gets next (consumers pass the last
// sequence number they received, 0 = none), when a consumer must wait or start over at a
// keyframe, and when the host must be asked for a keyframe; every keyframe it hands out
// carries its parameter sets. It also keeps arrival statistics (frame age and interval).
//
// Concurrency: any number of producers (the session's receive tasks) and consumers on any
// threads. Locks are held for copying or scanning only; the queue lock may be held while
// the keyframe-request lock is taken, never the other way round. `frame_counter` is the
// one wake-up: it moves on every stored picture, accepted unit and resubscription.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/waker.hpp"

namespace tavo::remote::frame_ws {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using SteadyTime = std::chrono::steady_clock::time_point;

/// One access unit as received (Annex B, start codes included).
struct EncodedH264Frame {
  SharedBytes data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t frame_tag = 0;
  bool keyframe = false;
  bool hevc = false;
};

/// One decoded picture: width x height x 4 bytes, R G B A.
struct RemoteRgbaFrame {
  SharedBytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t frame_tag = 0;
};

/// What a consumer gets from encode_next_h264_packet: a packet (empty: nothing now), the
/// sequence number it is at afterwards, and whether the host should be asked for a
/// keyframe now.
struct NextH264Packet {
  std::vector<std::uint8_t> packet;
  std::uint32_t seq = 0;
  bool keyframe_needed = false;
};

/// The clocks the store reads; tests replace them.
struct FrameStoreClocks {
  std::function<SteadyTime()> monotonic = [] { return std::chrono::steady_clock::now(); };
  /// Wall-clock milliseconds since the Unix epoch; negative = before the epoch.
  std::function<std::int64_t()> wall_ms;
};

inline constexpr std::size_t kH264QueueMax = 96;
inline constexpr std::size_t kArrivalWindow = 32;
inline constexpr std::uint32_t kEncodedPacketHeader = 20;
inline constexpr std::uint32_t kRgbaPacketHeader = 12;

/// The encoded-video packet of the front-end: "H264", width, height, seq, flags (bit 0
/// keyframe, bit 1 HEVC), all u32 little-endian, then the unit. One allocation.
std::vector<std::uint8_t> encode_magic_h264_packet(const EncodedH264Frame& unit);
/// The RGBA packet: width, height, seq (u32 little-endian), then the pixels.
std::vector<std::uint8_t> encode_rgba_packet(const RemoteRgbaFrame& frame);

class LatestRemoteFrameStore {
 public:
  explicit LatestRemoteFrameStore(FrameStoreClocks clocks = {});
  LatestRemoteFrameStore(const LatestRemoteFrameStore&) = delete;
  LatestRemoteFrameStore& operator=(const LatestRemoteFrameStore&) = delete;

  // ---- producers ----
  /// A decoded picture: back to RGBA mode (the unit queue is emptied).
  void store(RemoteRgbaFrame frame);
  /// An access unit: parameter sets cached, keyframes completed from the cache, queued in
  /// sequence order (see the .cpp for the exact rules); units without picture data, late
  /// deltas and duplicates are dropped.
  void store_h264(EncodedH264Frame unit);

  // ---- consumers ----
  std::optional<RemoteRgbaFrame> latest() const;
  /// The newest queued unit's seq, else the picture's, else none.
  std::optional<std::uint32_t> latest_seq() const;
  /// The current counter value; wake-ups come through subscribe_frames.
  std::uint32_t subscribe_seq() const { return frame_counter_.value(); }
  [[nodiscard]] Notifier::Subscription subscribe_frames(const std::shared_ptr<Waker>& waker) {
    return frame_counter_.subscribe(waker);
  }
  std::uint64_t stream_epoch() const { return stream_epoch_.load(std::memory_order_relaxed); }
  bool has_h264_frames() const;
  /// The next packet after `last_seq` (encoded or RGBA, by mode); empty = nothing new.
  std::vector<std::uint8_t> encode_live_packet(std::uint32_t last_seq);
  NextH264Packet encode_next_h264_packet(std::uint32_t last_seq);
  /// Whether encode_next_h264_packet would deliver a unit now.
  bool has_ready_h264_after(std::uint32_t last_seq) const;
  bool has_decodable_initial_frame() const;
  bool needs_bootstrap_keyframe() const;
  /// True when a keyframe request for `seq` may go out now: at most once per 180 ms for
  /// the same position, at once for a new one.
  bool check_pli_rate_limit(std::uint32_t seq);

  // ---- statistics ----
  void record_arrival_now();
  void reset_arrival();
  /// (age of the newest arrival, p95 of the last 32 intervals; 33 without any), in ms;
  /// none before any arrival.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> frame_age_and_p95_interval_ms() const;

  // ---- session ----
  /// A new subscription: the queue is emptied, consumers start over (`stream_epoch` moves).
  void prepare_for_resubscribe(bool expect_h264);
  void clear_h264() { prepare_for_resubscribe(false); }
  void set_reasm_oldest_inflight_seq(std::uint32_t seq) {
    reasm_oldest_inflight_seq_.store(seq, std::memory_order_relaxed);
  }
  void set_striped_tcp_mode(bool on) { striped_tcp_mode_.store(on, std::memory_order_relaxed); }
  bool is_striped_tcp_mode() const { return striped_tcp_mode_.load(std::memory_order_relaxed); }
  std::uint32_t last_delivered_h264_seq() const {
    return last_delivered_h264_seq_.load(std::memory_order_relaxed);
  }

 private:
  struct Queued {
    EncodedH264Frame unit;
    SteadyTime arrival;
  };
  using Queue = std::deque<Queued>;

  static bool is_slice_contiguous(const Queue& q, std::size_t start);
  static std::optional<std::size_t> newest_keyframe(const Queue& q);
  static bool is_continuation(const Queue& q, std::uint32_t last_seq);
  bool check_pli_locked_queue(std::uint32_t seq);
  void note_delivered(std::uint32_t seq);
  /// Empties the queue and forgets delivery, reassembly and keyframe-request positions.
  void reset_queue_state(bool h264_mode);

  FrameStoreClocks clocks_;
  WatchCounter frame_counter_;
  mutable std::shared_mutex latest_mu_;
  std::optional<RemoteRgbaFrame> latest_;
  mutable std::mutex queue_mu_;
  Queue queue_;
  std::mutex h264_sets_mu_;
  std::optional<std::vector<std::uint8_t>> h264_sps_, h264_pps_;
  std::mutex hevc_sets_mu_;
  std::optional<std::vector<std::uint8_t>> hevc_vps_, hevc_sps_, hevc_pps_;
  std::atomic<std::uint64_t> stream_epoch_{0};
  std::mutex pli_mu_;
  std::optional<std::pair<std::uint32_t, SteadyTime>> pli_state_;
  std::atomic<std::uint64_t> last_arrival_ms_{0};
  mutable std::mutex intervals_mu_;
  std::deque<std::uint64_t> arrival_intervals_ms_;
  std::atomic<std::uint32_t> last_delivered_h264_seq_{0};
  std::atomic<std::uint32_t> reasm_oldest_inflight_seq_{0};
  std::atomic<bool> h264_mode_{false};
  std::atomic<bool> striped_tcp_mode_{false};
};

}  // namespace tavo::remote::frame_ws
