// The shared encode worker of one target: waits for a new capture or a keyframe request,
// encodes it once on the blocking pool, publishes the unit to every subscriber's backlog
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
};

struct JobOutput {
  EncoderPtr encoder;
  bool failed = false;
  std::optional<SharedEncodedVideoUnit> unit;
  bool no_output = false;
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
  auto unit = in.encoder->encode_rgba_scaled(*frame->rgba, frame->width, frame->height, in.max_height, in.force_keyframe);
  if (!unit) {
    out.failed = true;
    return out;
  }
  const bool hevc = in.encoder->is_hevc();
  out.encoder = std::move(in.encoder);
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

asio::awaitable<void> worker(std::shared_ptr<SharedStreamHub> hub, std::shared_ptr<StreamSource> backend,
                             std::string target) {
  auto waker = Waker::create(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(hub->mutex());
    if (auto* st = hub->target_locked(target)) st->worker_wake = waker;
  }
  EncoderPtr encoder;
  bool encoder_hevc = false;
  std::uint32_t last_encoded = 0;
  std::uint8_t failures = 0;
  int countdown = 0;
  bool has_published = false;
  Clock::time_point deadline = Clock::now(), last_publish = Clock::now();
  std::optional<Clock::time_point> backlog_high_since;
  const auto notifier = backend->frame_notify(target);
  Notifier::Subscription captures;
  if (notifier) captures = notifier->subscribe(waker);

  auto stop = [&](bool clear_backlog) {
    std::lock_guard lock(hub->mutex());
    if (auto* st = hub->target_locked(target)) {
      st->worker_running = false;
      st->worker_wake.reset();
      if (clear_backlog) st->backlog.clear();
    }
  };

  for (;;) {
    bool keyframe_pass = false;
    std::size_t unconsumed = 0;
    SharedStreamAggregate agg;
    {
      std::lock_guard lock(hub->mutex());
      auto* st = hub->target_locked(target);
      if (st == nullptr) co_return;
      agg = hub->aggregate_for_state(*st);
      if (!agg.needs_worker) {
        st->worker_running = false;
        st->worker_wake.reset();
        st->backlog.clear();
        co_return;
      }
      keyframe_pass = std::exchange(st->keyframe_requested, false) || !has_published;
      unconsumed = st->prune_consumed_and_unconsumed_backlog();
      if (unconsumed < kBacklogHoldOff || keyframe_pass) {
        backlog_high_since.reset();
        if (keyframe_pass) unconsumed = 0;
      } else {
        if (!backlog_high_since) backlog_high_since = Clock::now();
        if (Clock::now() - *backlog_high_since >= kBacklogDropAfter) {
          st->backlog.clear();
          backlog_high_since.reset();
          unconsumed = 0;
          keyframe_pass = true;
        }
      }
    }
    if (unconsumed >= kBacklogHoldOff) {
      co_await waker->wait_until(Clock::now() + 2ms);
      deadline = Clock::now();
      continue;
    }
    const std::uint32_t cadence = std::clamp<std::uint32_t>(agg.cadence_fps, 1, 144);
    const auto interval = cadence == 1 ? std::chrono::microseconds(1'000'000) : std::chrono::microseconds(1'000'000 / cadence);

    bool force = false;
    std::uint32_t last_seen = last_encoded;
    bool encode_now = false;
    if (!encoder || encoder_hevc != agg.prefer_hevc) {
      encoder.reset();
      force = true, countdown = 0, encode_now = true;
    } else if (keyframe_pass) {
      force = true, countdown = 0, encode_now = true;
    } else if (countdown > 0) {
      --countdown;
      encode_now = true;
    }
    if (!encode_now) {
      bool next_pass = false;
      {
        std::lock_guard lock(hub->mutex());
        auto* st = hub->target_locked(target);
        next_pass = st == nullptr || st->keyframe_requested;
      }
      if (!next_pass && notifier) {
        const auto seq = backend->latest_frame_seq(target);
        if (seq && *seq == last_seen) {
          (void)co_await waker->wait_until(Clock::now() + 16ms);
          const auto now_seq = backend->latest_frame_seq(target);
          std::lock_guard lock(hub->mutex());
          auto* st = hub->target_locked(target);
          next_pass = st == nullptr || st->keyframe_requested || now_seq == seq;
        }
      }
      if (next_pass) {
        deadline = Clock::now();
        continue;
      }
    }

    JobInput in{std::move(encoder), force, last_seen, agg.max_height, std::clamp<std::uint32_t>(agg.encoder_fps, 15, 144),
                agg.bitrate, agg.prefer_hevc};
    const EncoderFactory factory = hub->services().encoders;
    JobOutput out;
    try {
      out = co_await run_blocking([&backend, &target, &factory, in = std::move(in)]() mutable {
        return encode_job(*backend, target, factory, std::move(in));
      });
    } catch (...) {
      stop(false);
      co_return;
    }

    if (out.failed) {
      countdown = 0;
      last_encoded = out.source_seq;
      encoder.reset();
      failures = failures == 255 ? failures : static_cast<std::uint8_t>(failures + 1);
      if (failures < kMaxFailures) {
        co_await waker->wait_until(Clock::now() + 15ms);
        continue;
      }
      {
        std::lock_guard lock(hub->mutex());
        if (auto* st = hub->target_locked(target)) {
          st->sw_h264_failed = true;
          st->worker_running = false;
          st->worker_wake.reset();
          st->backlog.clear();
        }
      }
      hub->frames_ready().notify();
      co_return;
    }
    failures = 0;
    encoder = std::move(out.encoder);
    // The codec asked for, not the one delivered: a platform without HEVC must not make
    // every pass re-create its H.264 encoder.
    encoder_hevc = agg.prefer_hevc;
    bool paced = false;
    if (out.unit) {
      last_encoded = out.source_seq;
      has_published = true;
      countdown = 0;
      last_publish = Clock::now();
      {
        std::lock_guard lock(hub->mutex());
        if (auto* st = hub->target_locked(target)) {
          if (force && !out.unit->keyframe) st->keyframe_requested = true;  // still owed
          st->prune_consumed_and_unconsumed_backlog();
          SharedEncodedVideoUnit u = std::move(*out.unit);
          u.out_seq = hub->alloc_next_out_seq();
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
      hub->frames_ready().notify();
      paced = true;
    } else {
      if (!force) last_encoded = out.source_seq;
      if (out.source_seq != last_seen) countdown = 3;
      if (force) {
        {
          std::lock_guard lock(hub->mutex());
          if (auto* st = hub->target_locked(target)) st->keyframe_requested = true;
        }
        co_await waker->wait_until(Clock::now() + 2ms);
        deadline = Clock::now();
        continue;
      }
      if (out.no_output) {
        co_await waker->wait_until(Clock::now() + (Clock::now() - last_publish >= 250ms ? 5ms : 1ms));
        deadline = Clock::now();
        continue;
      }
      paced = true;  // no frame at all: pace as after a publish
    }
    if (paced) {
      deadline += interval;
      const auto now = Clock::now();
      if (now < deadline) {
        if (co_await waker->wait_until(deadline)) deadline = Clock::now();
      } else if (now - deadline > 2 * interval) {
        deadline = now;
      }
    }
  }
}

}  // namespace

void SharedStreamHub::spawn_shared_encode_worker(std::shared_ptr<SharedStreamHub> hub,
                                                 std::shared_ptr<StreamSource> backend, std::string target_id) {
  spawn_detached("tavo-encode", worker(std::move(hub), std::move(backend), std::move(target_id)));
}

}  // namespace tavo::remote::video
