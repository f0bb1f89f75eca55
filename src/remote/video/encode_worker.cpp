// The shared encode worker of one target: waits for a new capture or a keyframe request,
// encodes it once on the encode pool, publishes the unit to every subscriber's backlog
// and paces itself on a grid of the cadence frame rate. It stops when nobody needs it,
// when its target is gone, or after eight encoder failures in a row.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/blocking.hpp"
#include "base/runtime.hpp"
#include "remote/video/stream_hub.hpp"

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBacklogHoldOff = 12;
constexpr auto kBacklogDropAfter = 180ms;
constexpr std::size_t kBacklogMax = 64;
constexpr std::uint8_t kMaxFailures = 8;
constexpr auto kRetrySkipped = 40ms;

std::uint16_t tenths_since(Clock::time_point t) {
  return static_cast<std::uint16_t>(
      std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count() / 100, 65535));
}

struct JobInput {
  EncoderPtr encoder;
  bool force_keyframe = false;
  std::uint32_t last_seen = 0;
  std::uint32_t max_height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 6'000'000;
  bool prefer_hevc = false;
  Bitrate link_rate;
};

struct JobOutput {
  EncoderPtr encoder;
  bool failed = false;
  std::optional<SharedEncodedVideoUnit> unit;
  bool no_output = false;
  bool skipped = false;  // the encoder's rate control held the capture back
  std::uint32_t source_seq = 0;
};

JobOutput encode_job(StreamSource& backend, const std::string& target, const EncoderFactory& factory, JobInput in) {
  const Clock::time_point start = Clock::now();
  JobOutput out;
  auto frame = backend.latest_rgba_frame(target);
  if (!frame || !frame->rgba) {
    out.encoder = std::move(in.encoder);
    out.source_seq = in.last_seen;
    return out;
  }
  out.source_seq = frame->seq;
  if (!in.force_keyframe && frame->seq == in.last_seen) {
    out.encoder = std::move(in.encoder);
    out.no_output = true;
    return out;
  }
  const std::uint16_t capture = backend.last_capture_tenths_ms(target).value_or(tenths_since(start));
  const Clock::time_point encode_start = Clock::now();
  if (!in.encoder) {
    const auto [w, h] = compute_scaled_even_dims(frame->width, frame->height, in.max_height);
    auto made = factory(w, h, in.fps, in.bitrate, in.prefer_hevc);
    if (!made) {
      out.failed = true;
      return out;
    }
    in.encoder = std::move(*made);
  }
  in.encoder->set_fps(std::clamp<std::uint32_t>(in.fps, 1, 144));
  in.encoder->set_bitrate(std::clamp(in.bitrate, kMinBitrate, kMaxBitrate));
  in.encoder->set_link_rate(in.link_rate);
  // The time the picture reaches the encoder, which spends the bitrate by it.
  in.encoder->set_picture_time(Clock::now());
  auto unit = in.encoder->encode_rgba_scaled(*frame->rgba, frame->width, frame->height, in.max_height, in.force_keyframe);
  if (!unit) {
    out.failed = true;
    return out;
  }
  const bool hevc = in.encoder->is_hevc();
  out.encoder = std::move(in.encoder);
  out.skipped = unit->skipped;
  if (unit->bytes.empty()) {
    out.no_output = true;
    return out;
  }
  SharedEncodedVideoUnit u;
  u.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(unit->bytes));
  u.width = unit->width;
  u.height = unit->height;
  u.frame_tag = frame->frame_tag;
  u.capture_tenths_ms = capture;
  u.encode_tenths_ms = tenths_since(encode_start);
  u.codec = hevc ? VideoFrameCodec::HevcAnnexB : VideoFrameCodec::H264AnnexB;
  u.keyframe = unit->keyframe;
  out.unit = std::move(u);
  return out;
}

// What the worker carries from one pass to the next.
struct WorkerState {
  EncoderPtr encoder;
  bool encoder_hevc = false;        // the codec asked for when the encoder was made
  std::uint32_t last_encoded = 0;   // the capture last encoded (or found without output)
  std::uint8_t failures = 0;        // encoder failures in a row
  int countdown = 0;                // passes that still encode without waiting for a capture
  bool has_published = false;
  Clock::time_point deadline = Clock::now();  // the next point of the pacing grid
  Clock::time_point last_publish = Clock::now();
  std::optional<Clock::time_point> backlog_high_since;
};

// Under the hub's lock: the worker leaves the target, which may be left with an empty backlog.
void release_target_locked(TargetSharedStreamState& st, bool clear_backlog) {
  st.worker_running = false;
  st.worker_wake.reset();
  if (clear_backlog) st.backlog.clear();
}

void release_target(SharedStreamHub& hub, const std::string& target, bool clear_backlog) {
  std::lock_guard lock(hub.mutex());
  if (auto* st = hub.target_locked(target)) release_target_locked(*st, clear_backlog);
}

// How a pass starts, read from the target under the hub's lock.
struct PassStart {
  SharedStreamAggregate agg;
  bool keyframe = false;  // owed: asked for, the first unit, or the backlog was dropped
  bool hold_off = false;  // the viewers are behind: wait before encoding more
};

// None when the worker is to stop: its target is gone, or nobody needs it any more (the
// worker then leaves it with an empty backlog).
std::optional<PassStart> begin_pass(SharedStreamHub& hub, const std::string& target, WorkerState& w) {
  std::lock_guard lock(hub.mutex());
  auto* st = hub.target_locked(target);
  if (st == nullptr) return std::nullopt;
  PassStart pass;
  pass.agg = hub.aggregate_for_state(*st);
  if (!pass.agg.needs_worker) {
    release_target_locked(*st, true);
    return std::nullopt;
  }
  pass.keyframe = std::exchange(st->keyframe_requested, false) || !w.has_published;
  pass.hold_off = encode_worker_holds_off(*st, pass.keyframe, w.backlog_high_since, Clock::now());
  return pass;
}

// Whether this pass encodes whatever capture it finds (`now`) and as a keyframe (`force`).
// A codec change re-makes the encoder, which starts with a keyframe, as does an owed one;
// after a pass whose capture gave nothing, a few passes encode without waiting.
struct EncodeChoice {
  bool force = false;
  bool now = false;
};

EncodeChoice choose_encode(WorkerState& w, bool prefer_hevc, bool keyframe_owed) {
  if (!w.encoder || w.encoder_hevc != prefer_hevc) {
    w.encoder.reset();
    w.countdown = 0;
    return {true, true};
  }
  if (keyframe_owed) {
    w.countdown = 0;
    return {true, true};
  }
  if (w.countdown > 0) {
    --w.countdown;
    return {false, true};
  }
  return {};
}

bool gone_or_owes_keyframe(SharedStreamHub& hub, const std::string& target) {
  std::lock_guard lock(hub.mutex());
  auto* st = hub.target_locked(target);
  return st == nullptr || st->keyframe_requested;
}

// True when the pass should start over instead of encoding: the target is gone or owes a
// keyframe, or (where captures are announced) the capture encoded last is still the newest
// after a short wait for the next one.
asio::awaitable<bool> nothing_new_to_encode(SharedStreamHub& hub, StreamSource& backend, const std::string& target,
                                            Waker& waker, bool captures_announced, std::uint32_t last_seen) {
  if (gone_or_owes_keyframe(hub, target)) co_return true;
  if (!captures_announced) co_return false;
  const auto seq = backend.latest_frame_seq(target);
  if (!seq || *seq != last_seen) co_return false;
  (void)co_await waker.wait_until(Clock::now() + 16ms);
  const auto now_seq = backend.latest_frame_seq(target);
  co_return gone_or_owes_keyframe(hub, target) || now_seq == seq;
}

// Encodes on the encode pool; none when the job threw.
asio::awaitable<std::optional<JobOutput>> encode_on_pool(SharedStreamHub& hub, StreamSource& backend,
                                                         const std::string& target, JobInput in) {
  const EncoderFactory factory = hub.services().encoders;
  try {
    co_return co_await run_encoding([&backend, &target, &factory, in = std::move(in)]() mutable {
      return encode_job(backend, target, factory, std::move(in));
    });
  } catch (...) {
    co_return std::nullopt;
  }
}

// Counts a failed encode; true once the encoder failed kMaxFailures times in a row.
bool failed_for_good(WorkerState& w, const JobOutput& out) {
  w.countdown = 0;
  w.last_encoded = out.source_seq;
  w.encoder.reset();
  w.failures = w.failures == 255 ? w.failures : static_cast<std::uint8_t>(w.failures + 1);
  return w.failures >= kMaxFailures;
}

// The target cannot be encoded: its viewers learn it and fall back.
void mark_encoder_failed(SharedStreamHub& hub, const std::string& target) {
  {
    std::lock_guard lock(hub.mutex());
    if (auto* st = hub.target_locked(target)) {
      st->sw_h264_failed = true;
      release_target_locked(*st, true);
    }
  }
  hub.frames_ready().notify();
}

// Puts a unit into the target's backlog under a fresh sequence number. A keyframe replaces
// the backlog; a backlog that is full is dropped for a keyframe instead of growing; a
// forced pass that gave no keyframe still owes one.
void publish_unit(SharedStreamHub& hub, const std::string& target, SharedEncodedVideoUnit u, bool forced) {
  {
    std::lock_guard lock(hub.mutex());
    if (auto* st = hub.target_locked(target)) {
      if (forced && !u.keyframe) st->keyframe_requested = true;
      st->prune_consumed_and_unconsumed_backlog();
      u.out_seq = hub.alloc_next_out_seq();
      if (u.keyframe) {
        st->backlog.clear();
        st->backlog.push_back(std::move(u));
      } else if (st->backlog.size() >= kBacklogMax) {
        st->backlog.clear();
        st->keyframe_requested = true;
      } else {
        st->backlog.push_back(std::move(u));
      }
    }
  }
  hub.frames_ready().notify();
}

// What follows a pass that published nothing.
enum class AfterNoUnit {
  retry_keyframe,  // a forced pass gave nothing: ask again shortly
  poll_soon,       // the encoder had no output for the capture: look again shortly
  pace,            // there was no capture at all: keep the grid as after a publish
};

AfterNoUnit after_no_unit(WorkerState& w, const JobOutput& out, bool forced, std::uint32_t last_seen) {
  if (!forced) w.last_encoded = out.source_seq;
  if (out.source_seq != last_seen) w.countdown = 3;
  if (forced) return AfterNoUnit::retry_keyframe;
  if (out.no_output) return AfterNoUnit::poll_soon;
  return AfterNoUnit::pace;
}

void request_keyframe(SharedStreamHub& hub, const std::string& target) {
  std::lock_guard lock(hub.mutex());
  if (auto* st = hub.target_locked(target)) st->keyframe_requested = true;
}

Clock::duration cadence_interval(std::uint32_t cadence_fps) {
  const std::uint32_t cadence = std::clamp<std::uint32_t>(cadence_fps, 1, 144);
  return cadence == 1 ? std::chrono::microseconds(1'000'000) : std::chrono::microseconds(1'000'000 / cadence);
}

// Keeps the worker on a grid of the cadence: waits for its next point; a wake-up before it
// restarts the grid there, and so does falling more than two intervals behind.
asio::awaitable<void> pace(Clock::time_point& deadline, Waker& waker, Clock::duration interval) {
  deadline += interval;
  const auto now = Clock::now();
  if (now < deadline) {
    if (co_await waker.wait_until(deadline)) deadline = Clock::now();
  } else if (now - deadline > 2 * interval) {
    deadline = now;
  }
}

asio::awaitable<void> worker(std::shared_ptr<SharedStreamHub> hub, std::shared_ptr<StreamSource> backend,
                             std::string target) {
  auto waker = Waker::create(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(hub->mutex());
    if (auto* st = hub->target_locked(target)) st->worker_wake = waker;
  }
  WorkerState w;
  const auto notifier = backend->frame_notify(target);
  Notifier::Subscription captures;
  if (notifier) captures = notifier->subscribe(waker);

  for (;;) {
    const auto pass = begin_pass(*hub, target, w);
    if (!pass) co_return;
    if (pass->hold_off) {
      co_await waker->wait_until(Clock::now() + 2ms);
      w.deadline = Clock::now();
      continue;
    }
    const SharedStreamAggregate& agg = pass->agg;
    const std::uint32_t last_seen = w.last_encoded;
    const EncodeChoice choice = choose_encode(w, agg.prefer_hevc, pass->keyframe);
    if (!choice.now && co_await nothing_new_to_encode(*hub, *backend, target, *waker, notifier != nullptr, last_seen)) {
      w.deadline = Clock::now();
      continue;
    }

    JobInput in{std::move(w.encoder), choice.force, last_seen, agg.max_height,
                std::clamp<std::uint32_t>(agg.encoder_fps, 15, 144), agg.bitrate, agg.prefer_hevc,
                agg.link_rate};
    auto out = co_await encode_on_pool(*hub, *backend, target, std::move(in));
    if (!out) {
      release_target(*hub, target, false);
      co_return;
    }
    if (out->failed) {
      if (failed_for_good(w, *out)) {
        mark_encoder_failed(*hub, target);
        co_return;
      }
      co_await waker->wait_until(Clock::now() + 15ms);
      continue;
    }
    w.failures = 0;
    w.encoder = std::move(out->encoder);
    // The codec asked for, not the one delivered: a platform without HEVC must not make
    // every pass re-create its H.264 encoder.
    w.encoder_hevc = agg.prefer_hevc;
    if (out->unit) {
      w.last_encoded = out->source_seq;
      w.has_published = true;
      w.countdown = 0;
      w.last_publish = Clock::now();
      publish_unit(*hub, target, std::move(*out->unit), choice.force);
    } else if (out->skipped) {
      // The capture is still to be shown: offered again shortly (a newer one sooner), so a
      // screen that changed once and then stood still is not left unshown.
      co_await waker->wait_until(Clock::now() + kRetrySkipped);
      w.countdown = 1;
      w.deadline = Clock::now();
      continue;
    } else {
      const AfterNoUnit next = after_no_unit(w, *out, choice.force, last_seen);
      if (next == AfterNoUnit::retry_keyframe) {
        request_keyframe(*hub, target);
        co_await waker->wait_until(Clock::now() + 2ms);
        w.deadline = Clock::now();
        continue;
      }
      if (next == AfterNoUnit::poll_soon) {
        co_await waker->wait_until(Clock::now() + (Clock::now() - w.last_publish >= 250ms ? 5ms : 1ms));
        w.deadline = Clock::now();
        continue;
      }
    }
    co_await pace(w.deadline, *waker, cadence_interval(agg.cadence_fps));
  }
}

}  // namespace

bool encode_worker_holds_off(TargetSharedStreamState& st, bool& keyframe, std::optional<Clock::time_point>& high_since,
                             Clock::time_point now) {
  const std::size_t unconsumed = st.prune_consumed_and_unconsumed_backlog();
  if (!keyframe && st.shared_viewers_link_held()) {
    high_since.reset();
    return unconsumed > 0;
  }
  if (unconsumed < kBacklogHoldOff || keyframe) {
    high_since.reset();
    return false;
  }
  if (!high_since) high_since = now;
  if (now - *high_since < kBacklogDropAfter) return true;
  st.backlog.clear();
  high_since.reset();
  keyframe = true;
  return false;
}

void SharedStreamHub::spawn_shared_encode_worker(std::shared_ptr<SharedStreamHub> hub,
                                                 std::shared_ptr<StreamSource> backend, std::string target_id) {
  spawn_detached("tavo-encode", worker(std::move(hub), std::move(backend), std::move(target_id)));
}

}  // namespace tavo::remote::video
