#pragma once
// The host's shared streams: one hub per device backend and, in it, one state per target
// with subscribers. Each target is encoded once (by its shared encode worker) and every
// watching session is served from the same units; the hub folds the sessions' wishes into
// one set of encoder settings, pushes changes to the backend, keeps the backlog of
// published units and tells each session which unit to send next, asking for a keyframe
// when a session cannot go on without one.
//
// Concurrency: one mutex per hub over its targets, one registry mutex (taken before a
// hub's, never after); no backend call, wait or spawn under either.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/waker.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/video/encoder.hpp"
#include "remote/video/stream_source.hpp"

namespace tavo::remote::video {

using proto::records::VideoFrameCodec;

struct SharedEncodedVideoUnit {
  SharedBytes data;  // Annex B
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t out_seq = 0;  // given at publish; never 0
  std::uint16_t frame_tag = 0;
  std::uint16_t capture_tenths_ms = 0;
  std::uint16_t encode_tenths_ms = 0;
  VideoFrameCodec codec = VideoFrameCodec::H264AnnexB;
  bool keyframe = false;
};

/// What one session wants of a target.
struct SharedSubscriberPrefs {
  std::uint32_t fps = 30;
  float quality = 1.0F;
  std::uint32_t bitrate = 0;     // bits per second, 0 = no preference
  std::uint32_t max_height = 0;  // 0 = no limit
  std::uint8_t qp_min = 15;
  std::uint8_t qp_max = 37;
  bool idle = false;
  bool wants_h264 = false;
  bool wants_hevc = false;
  bool uses_shared_encoder = false;
  /// The session's link holds its video back: it takes units only as fast as the link
  /// drains them, so a keyframe forced for it would take it longer still to send.
  bool link_held = false;
  /// What the session's link was measured to carry; 0 = not known.
  Bitrate link_rate;
};

struct SharedStreamAggregate {
  std::uint32_t encoder_fps = 30;
  std::uint32_t cadence_fps = 30;
  std::uint32_t bitrate = 6'000'000;
  float quality = 1.0F;
  std::uint32_t max_height = 0;
  bool prefer_h264 = false;
  bool prefer_hevc = false;
  std::uint8_t qp_min = 15;
  std::uint8_t qp_max = 37;
  bool needs_worker = false;
  Bitrate link_rate;  // the slowest measured link of those who want H.264; 0 = none known
  friend bool operator==(const SharedStreamAggregate&, const SharedStreamAggregate&) = default;
};

struct TargetSharedStreamState {
  std::deque<SharedEncodedVideoUnit> backlog;
  std::optional<float> applied_quality;
  std::optional<std::uint32_t> applied_max_height;
  std::map<std::string, SharedSubscriberPrefs, std::less<>> subscribers;
  std::map<std::string, std::uint32_t, std::less<>> consumed_seq;
  std::uint32_t applied_fps = 0;
  std::uint32_t applied_bitrate = 0;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> applied_qp;
  bool keyframe_requested = false;
  bool sw_h264_failed = false;
  bool worker_running = false;
  std::optional<bool> applied_prefer_h264;
  std::optional<bool> applied_prefer_hevc;
  std::weak_ptr<Waker> worker_wake;  // the running worker's (it owns it), when there is one

  /// Drops what every shared-encoder subscriber has consumed (cutting off a session more
  /// than 24 units behind, with a keyframe request); returns the units left unconsumed.
  std::size_t prune_consumed_and_unconsumed_backlog();
  /// Whether every subscriber that uses the shared encoder (at least one) is held back by
  /// its link.
  bool shared_viewers_link_held() const;
  void wake_worker() const {
    if (auto w = worker_wake.lock()) w->poke();
  }
};

/// The shared encode worker's look at its target before a pass, under the hub's lock:
/// whether it holds off instead of encoding. It holds off while the viewers are 12 or more
/// units behind; once they have been so since `high_since` for 180 ms the backlog is dropped
/// and the pass made a keyframe pass (`keyframe`), which never holds off. Viewers that are
/// all held back by their links are waited for as long as they have a unit to take, and
/// their backlog is never dropped: they take units as fast as their links drain them, the
/// captures meanwhile are skipped and the next one is coded against the last unit they
/// took, where a keyframe forced for them would take longer to send than what it replaced
/// (and on a slow link force the next one).
bool encode_worker_holds_off(TargetSharedStreamState& st, bool& keyframe,
                             std::optional<std::chrono::steady_clock::time_point>& high_since,
                             std::chrono::steady_clock::time_point now);

/// How hubs are made: the encoder, the network profile, where workers run.
struct HubServices {
  EncoderFactory encoders = platform_encoder_factory();
  std::function<proto::records::DynamicNetworkProfile()> profile = [] { return proto::records::DynamicNetworkProfile{}; };
};

class SharedStreamHub;

/// The hubs of one owner (the host's media services), one per backend. Any thread.
class StreamHubRegistry {
 public:
  StreamHubRegistry();
  StreamHubRegistry(const StreamHubRegistry&) = delete;
  StreamHubRegistry& operator=(const StreamHubRegistry&) = delete;

  /// The one hub of `backend`, made on first use with `services`; hubs of backends that are
  /// gone leave the registry. Workers run on the current runtime (spawn_detached).
  std::shared_ptr<SharedStreamHub> for_backend(const std::shared_ptr<StreamSource>& backend,
                                               HubServices services = {});

  // Shared with the hubs: a hub whose backend is gone leaves with its last session, even
  // when it outlives the registry.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SharedStreamHub : public std::enable_shared_from_this<SharedStreamHub> {
 public:
  void sync_subscriber(std::string_view session_id, std::string_view target_id, const SharedSubscriberPrefs& prefs,
                       bool force_keyframe);
  void reset_subscriber_for_resubscribe(std::string_view session_id, std::string_view target_id, std::uint32_t fps);
  std::optional<SharedEncodedVideoUnit> take_shared_frame(std::string_view session_id, std::string_view target_id,
                                                          std::uint32_t last_sent_seq);
  void mark_shared_frame_sent(std::string_view session_id, std::string_view target_id, std::uint32_t out_seq);
  bool is_sw_h264_failed(std::string_view target_id);
  void remove_session(std::string_view session_id);
  std::uint32_t alloc_next_out_seq();
  /// The sequence number given last (0 before the first); any thread, without the lock.
  std::uint32_t last_out_seq() const { return next_out_seq_.load(std::memory_order_acquire); }
  SharedStreamAggregate aggregate_for_state(const TargetSharedStreamState& state) const;

  /// Notified when units are published, a target gives up, or a subscriber is reset.
  Notifier& frames_ready() { return *frames_ready_; }
  std::shared_ptr<Notifier> frames_ready_shared() const { return frames_ready_; }
  const HubServices& services() const { return services_; }
  std::shared_ptr<StreamSource> backend() const { return backend_.lock(); }

  // For the encode worker: the hub mutex and the targets.
  std::mutex& mutex() { return mu_; }
  TargetSharedStreamState* target_locked(std::string_view target_id);
  /// Starts the detached worker of `target_id`.
  static void spawn_shared_encode_worker(std::shared_ptr<SharedStreamHub> hub, std::shared_ptr<StreamSource> backend,
                                         std::string target_id);

  /// Tests: the counter's next start.
  void set_next_out_seq_for_test(std::uint32_t v) { next_out_seq_.store(v); }

  SharedStreamHub(std::weak_ptr<StreamSource> backend, const void* identity, HubServices services);

 private:
  void remove_from_other_targets_locked(std::string_view session_id, std::string_view keep_target);

  friend class StreamHubRegistry;

  std::weak_ptr<StreamSource> backend_;
  const void* identity_;
  std::weak_ptr<StreamHubRegistry::State> registry_;  // set by the registry that made it
  HubServices services_;
  std::mutex mu_;
  std::map<std::string, TargetSharedStreamState, std::less<>> targets_;
  std::shared_ptr<Notifier> frames_ready_ = std::make_shared<Notifier>();
  std::atomic<std::uint32_t> next_out_seq_{0};
};

/// A host session's hold on its hub: dropping it forgets the session.
class StreamSubscriptionGuard {
 public:
  StreamSubscriptionGuard(std::string session_id, std::shared_ptr<SharedStreamHub> hub)
      : session_id_(std::move(session_id)), hub_(std::move(hub)) {}
  ~StreamSubscriptionGuard() {
    if (hub_) hub_->remove_session(session_id_);
  }
  StreamSubscriptionGuard(const StreamSubscriptionGuard&) = delete;
  StreamSubscriptionGuard& operator=(const StreamSubscriptionGuard&) = delete;

 private:
  std::string session_id_;
  std::shared_ptr<SharedStreamHub> hub_;
};

/// Whether a session's picture is still (no frame sent and no input for 0.9 s), and the
/// frame rate that follows.
struct AdaptiveFrameCadence {
  std::chrono::steady_clock::time_point last_frame_or_input{};
  std::chrono::steady_clock::time_point last_input{};
  std::uint32_t still_fps = 4;

  bool is_still(std::chrono::steady_clock::time_point now) const {
    return now - last_frame_or_input >= std::chrono::milliseconds(900) &&
           now - last_input >= std::chrono::milliseconds(900);
  }
  std::uint32_t effective_fps(std::uint32_t fps, std::chrono::steady_clock::time_point now) const {
    const std::uint32_t f = std::max<std::uint32_t>(fps, 1);
    return is_still(now) ? std::min(f, still_fps) : f;
  }
};

}  // namespace tavo::remote::video
