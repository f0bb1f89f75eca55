/*
 * Merges what the sessions watching a target ask for into one set of encoder settings, and hands
 * each session its next unit from that target's backlog. A sync stores the session's wishes,
 * aggregates them under the hub lock, notes which settings changed and calls the backend once the
 * lock is released. Sessions ask for units by the number they sent last, and those numbers decide
 * what is pruned. Removing the last session may also take the hub out of its registry.
 */
#include "remote/video/stream_hub.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::remote::video {
namespace {

constexpr std::uint32_t kLagCut = 24;        // a session further behind is cut off
constexpr std::uint32_t kLagRejoin = 8;      // and rejoins this close to the front
constexpr std::size_t kBootstrapRunMax = 24;

bool is_active(const SharedSubscriberPrefs& p) { return p.wants_h264 || p.wants_hevc; }

}  // namespace

struct StreamHubRegistry::State {
  std::mutex mu;
  std::map<const void*, std::shared_ptr<SharedStreamHub>> hubs;
};

StreamHubRegistry::StreamHubRegistry() : state_(std::make_shared<State>()) {}

std::shared_ptr<SharedStreamHub> StreamHubRegistry::for_backend(const std::shared_ptr<StreamSource>& backend,
                                                                HubServices services) {
  State& r = *state_;
  std::lock_guard lock(r.mu);
  // The map is keyed by address, so dead hubs go first: a new backend at a reused address must not
  // get the old one's hub.
  std::erase_if(r.hubs, [](const auto& kv) { return kv.second->backend_.expired(); });
  auto it = r.hubs.find(backend.get());
  if (it != r.hubs.end()) return it->second;
  auto hub = std::make_shared<SharedStreamHub>(backend, backend.get(), std::move(services));
  hub->registry_ = state_;
  r.hubs.emplace(backend.get(), hub);
  return hub;
}

// Works from the lowest and highest number consumed among shared-encoder sessions; one without a
// number counts as 0. With sessions at 40 and 10, 40 exceeds 10 + 24, so a keyframe is requested,
// low becomes 32 and units up to 32 are dropped. The session at 10 then meets a gap in
// take_shared_frame and resumes from a keyframe. With no such session low stays 0 and nothing is
// dropped.
std::size_t TargetSharedStreamState::prune_consumed_and_unconsumed_backlog() {
  std::uint32_t low = 0, high = 0;
  bool any = false;
  for (const auto& [id, prefs] : subscribers) {
    if (!prefs.uses_shared_encoder) continue;
    auto it = consumed_seq.find(id);
    const std::uint32_t c = it == consumed_seq.end() ? 0 : it->second;
    low = any ? std::min(low, c) : c;
    high = any ? std::max(high, c) : c;
    any = true;
  }
  if (consumed_seq.empty()) low = high = 0;
  if (high > low + kLagCut) {
    keyframe_requested = true;
    low = high < kLagRejoin ? 0 : high - kLagRejoin;
  }
  while (!backlog.empty() && backlog.front().out_seq <= low) backlog.pop_front();
  return static_cast<std::size_t>(
      std::count_if(backlog.begin(), backlog.end(), [&](const SharedEncodedVideoUnit& u) { return u.out_seq > low; }));
}

bool TargetSharedStreamState::shared_viewers_link_held() const {
  bool any = false;
  for (const auto& [id, prefs] : subscribers) {
    if (!prefs.uses_shared_encoder) continue;
    if (!prefs.link_held) return false;
    any = true;
  }
  // Without a shared-encoder session the answer is false, not vacuously true.
  return any;
}

SharedStreamHub::SharedStreamHub(std::weak_ptr<StreamSource> backend, const void* identity, HubServices services)
    : backend_(std::move(backend)), identity_(identity), services_(std::move(services)) {}

// Wraps from UINT32_MAX to 1, since 0 means that nothing was sent yet. A failed exchange reloads
// c, so n is worked out afresh from the current value.
std::uint32_t SharedStreamHub::alloc_next_out_seq() {
  std::uint32_t c = next_out_seq_.load(std::memory_order_relaxed);
  std::uint32_t n;
  do {
    n = c == 0 || c == UINT32_MAX ? 1 : c + 1;
  } while (!next_out_seq_.compare_exchange_weak(c, n, std::memory_order_relaxed));
  return n;
}

// While any session wants video, inactive ones count for neither frame rate, quality nor quantizer
// range; with none active, all of them do.
SharedStreamAggregate SharedStreamHub::aggregate_for_state(const TargetSharedStreamState& st) const {
  SharedStreamAggregate a;
  if (st.subscribers.empty()) return a;
  const bool any_active = std::any_of(st.subscribers.begin(), st.subscribers.end(),
                                      [](const auto& kv) { return is_active(kv.second); });
  std::vector<const SharedSubscriberPrefs*> considered, active;
  for (const auto& [id, p] : st.subscribers) {
    if (!any_active || is_active(p)) considered.push_back(&p);
    if (is_active(p)) active.push_back(&p);
  }
  // The slowest session sets the rate, with 0 taken as 1: two at 60 and 30 give 30, or less under
  // a lower profile cap.
  std::uint32_t m = UINT32_MAX;
  for (const auto* p : considered) m = std::min(m, std::max<std::uint32_t>(p->fps, 1));
  if (st.subscribers.size() == 1) {
    a.encoder_fps = std::min<std::uint32_t>(m, 144);
  } else {
    const std::uint32_t cap = std::max<std::uint32_t>(services_.profile().multi_viewer_fps_cap, 15);
    a.encoder_fps = std::min({cap, m, 120u});
  }
  const bool any_busy = std::any_of(considered.begin(), considered.end(), [](const auto* p) { return !p->idle; });
  a.cadence_fps = any_busy || a.encoder_fps < 4 ? a.encoder_fps : 4;
  float q = 1.0F;
  bool have_q = false;
  std::uint8_t qp_min = 0, qp_max = 0;
  for (const auto* p : considered) {
    q = have_q ? std::min(q, p->quality) : p->quality;
    have_q = true;
    // The highest minimum and the highest maximum win: 15 to 28 and 20 to 37 give 20 to 37. Below,
    // qp_max is raised to qp_min if needed, so the range is never inverted.
    qp_min = std::max(qp_min, p->qp_min);
    qp_max = std::max(qp_max, p->qp_max);
  }
  a.quality = have_q ? std::clamp(q, 0.1F, 2.5F) : 1.0F;
  a.qp_min = considered.empty() ? 15 : std::min<std::uint8_t>(qp_min, 51);
  a.qp_max = considered.empty() ? 37 : std::min<std::uint8_t>(std::max(qp_max, a.qp_min), 51);
  std::uint32_t l = 0;
  std::uint32_t max_height = 0;
  for (const auto* p : active) {
    // Zero means unknown or no preference in these three fields, so it is skipped instead of
    // winning as the smallest.
    if (p->link_rate.bps > 0) a.link_rate = a.link_rate.bps <= 0 ? p->link_rate : min(a.link_rate, p->link_rate);
    if (p->bitrate != 0) l = l == 0 ? p->bitrate : std::min(l, p->bitrate);
    if (p->max_height != 0) max_height = max_height == 0 ? p->max_height : std::min(max_height, p->max_height);
  }
  if (l == 0) l = 6'000'000;
  // Rounding down to a step hides small changes in the wishes: 2,600,000 becomes 2,500,000 and
  // 930,000 becomes 900,000, while 30,000 ends at the lower bound of 150,000.
  const std::uint32_t step = l < 1'000'000 ? 50'000 : 250'000;
  a.bitrate = std::clamp(std::max(l / step * step, step), 150'000u, 60'000'000u);
  a.max_height = max_height;
  a.prefer_h264 = !active.empty();
  // One session that takes H.264 but not HEVC keeps the whole target off HEVC.
  a.prefer_hevc = !active.empty() && std::none_of(st.subscribers.begin(), st.subscribers.end(), [](const auto& kv) {
    return kv.second.wants_h264 && !kv.second.wants_hevc;
  });
  a.needs_worker = !st.sw_h264_failed && std::any_of(st.subscribers.begin(), st.subscribers.end(),
                                                      [](const auto& kv) { return kv.second.uses_shared_encoder; });
  return a;
}

// The caller holds mu_ and uses the pointer only under it, as remove_session can erase the target
// once the lock is free.
TargetSharedStreamState* SharedStreamHub::target_locked(std::string_view target_id) {
  auto it = targets_.find(target_id);
  return it == targets_.end() ? nullptr : &it->second;
}

void SharedStreamHub::remove_from_other_targets_locked(std::string_view session_id, std::string_view keep) {
  for (auto& [id, st] : targets_) {
    if (id == keep) continue;
    // Erased by iterator because std::map::erase takes no string_view key before C++23.
    if (auto s = st.subscribers.find(session_id); s != st.subscribers.end()) st.subscribers.erase(s);
    if (auto c = st.consumed_seq.find(session_id); c != st.consumed_seq.end()) st.consumed_seq.erase(c);
  }
}

void SharedStreamHub::sync_subscriber(std::string_view session_id, std::string_view target_id,
                                      const SharedSubscriberPrefs& prefs, bool force_keyframe) {
  struct Push {
    std::optional<bool> hevc, h264;
    std::optional<std::uint32_t> bitrate, fps, max_height;
    std::optional<std::tuple<std::uint8_t, std::uint8_t, float>> quality;
    bool backend_keyframe = false;
  } push;
  bool is_new = false, spawn = false, wake = false;
  std::uint32_t encoder_fps = 30;
  {
    std::lock_guard lock(mu_);
    remove_from_other_targets_locked(session_id, target_id);
    auto& st = targets_.try_emplace(std::string(target_id)).first->second;
    const bool had_keyframe_request = st.keyframe_requested;
    is_new = !st.subscribers.contains(session_id);
    if (is_new) {
      st.consumed_seq.try_emplace(std::string(session_id), 0);
      if (!st.worker_running) st.sw_h264_failed = false;
    }
    st.subscribers[std::string(session_id)] = prefs;
    // A viewer joining mid-stream cannot decode pictures that refer to ones it never had. One that
    // does not use the shared encoder has its keyframe requested from the backend.
    if (is_new || force_keyframe) {
      st.keyframe_requested = true;
      push.backend_keyframe = !prefs.uses_shared_encoder && (prefs.wants_h264 || prefs.wants_hevc);
    }
    const SharedStreamAggregate a = aggregate_for_state(st);
    encoder_fps = a.encoder_fps;
    // The applied value starts empty, so the first sync always pushes. Overwriting
    // backend_keyframe loses no request: it is true only if this session is active, and then
    // prefer_h264 is true as well.
    if (st.applied_prefer_hevc != a.prefer_hevc) {
      st.applied_prefer_hevc = a.prefer_hevc;
      push.hevc = a.prefer_hevc;
      st.keyframe_requested = true;
      push.backend_keyframe = a.prefer_h264;
    }
    if (st.applied_prefer_h264 != a.prefer_h264) {
      st.applied_prefer_h264 = a.prefer_h264;
      push.h264 = a.prefer_h264;
    }
    if (a.prefer_h264) {
      if (st.applied_fps != a.encoder_fps) push.fps = st.applied_fps = a.encoder_fps;
      // Compared with the value last pushed, so small drifts add up until they count. With
      // 6,000,000 applied the threshold is 500,000: 5,750,000 is held back, 5,500,000 is pushed.
      const std::uint32_t applied = st.applied_bitrate;
      const std::uint32_t diff = a.bitrate > applied ? a.bitrate - applied : applied - a.bitrate;
      // One hysteresis for the bitrate: a twelfth of the applied value, at least 50 kbit/s.
      if (applied == 0 || diff >= std::max<std::uint32_t>(applied / 12, 50'000)) push.bitrate = st.applied_bitrate = a.bitrate;
      const bool qp_changed = !st.applied_qp || st.applied_qp->first != a.qp_min || st.applied_qp->second != a.qp_max;
      // Quality and quantizer bounds go out in one call, so a change in either sends both. From
      // 1.0, a quality of 0.97 alone is ignored and 0.9 is sent.
      if (!st.applied_quality || std::abs(*st.applied_quality - a.quality) >= 0.05F || qp_changed) {
        st.applied_quality = a.quality;
        st.applied_qp = std::pair(a.qp_min, a.qp_max);
        push.quality = std::tuple(a.qp_min, a.qp_max, a.quality);
      }
      if (st.applied_max_height != a.max_height) push.max_height = a.max_height, st.applied_max_height = a.max_height;
    }
    if (a.needs_worker && !st.worker_running) {
      // Set before the lock is released, so that a concurrent sync does not start a second worker.
      st.worker_running = true;
      st.keyframe_requested = true;
      spawn = true;
    }
    wake = is_new || force_keyframe || (!had_keyframe_request && st.keyframe_requested);
    if (wake) st.wake_worker();
  }
  auto backend = backend_.lock();
  if (!backend) return;
  if (push.hevc) backend->set_preferred_stream_hevc(target_id, *push.hevc);
  if (push.h264) backend->set_preferred_stream_h264(target_id, *push.h264);
  if (push.bitrate) backend->set_h264_bitrate(target_id, *push.bitrate);
  if (push.quality) backend->set_h264_quality_bounds(target_id, std::get<0>(*push.quality), std::get<1>(*push.quality),
                                                     std::get<2>(*push.quality));
  if (push.fps) backend->set_h264_fps(target_id, *push.fps);
  if (push.max_height) backend->set_h264_max_height(target_id, *push.max_height);
  if (push.backend_keyframe) backend->request_h264_keyframe(target_id);
  if (is_new || force_keyframe) backend->wake_capture(target_id, encoder_fps);
  if (spawn) spawn_shared_encode_worker(shared_from_this(), std::move(backend), std::string(target_id));
}

// The returned unit stays in the backlog; it counts as consumed once the session reports its
// number, here or through mark_shared_frame_sent.
std::optional<SharedEncodedVideoUnit> SharedStreamHub::take_shared_frame(std::string_view session_id,
                                                                         std::string_view target_id,
                                                                         std::uint32_t last_sent_seq) {
  std::lock_guard lock(mu_);
  auto* st = target_locked(target_id);
  if (st == nullptr) return std::nullopt;
  auto ask_keyframe = [&] {
    st->keyframe_requested = true;
    st->wake_worker();
    return std::nullopt;
  };
  if (last_sent_seq != 0) {
    st->consumed_seq[std::string(session_id)] = last_sent_seq;
    st->prune_consumed_and_unconsumed_backlog();
    // The newest keyframe past the last sent unit wins, as decoding it needs nothing earlier:
    // after 10, with 11 to 15 queued and 14 a keyframe, 14 is returned.
    for (auto it = st->backlog.rbegin(); it != st->backlog.rend() && it->out_seq > last_sent_seq; ++it)
      if (it->keyframe) return *it;
    auto next = std::find_if(st->backlog.begin(), st->backlog.end(),
                             [&](const SharedEncodedVideoUnit& u) { return u.out_seq > last_sent_seq; });
    if (next == st->backlog.end()) return std::nullopt;
    // Without a keyframe only the direct successor will do: after 10, unit 11 is returned, while
    // 13 as the first one left means a gap and a keyframe request.
    if (next->out_seq == last_sent_seq + 1) return *next;
    return ask_keyframe();
  }
  st->consumed_seq[std::string(session_id)] = 0;
  for (std::size_t i = st->backlog.size(); i-- > 0;) {
    if (!st->backlog[i].keyframe) continue;
    const std::size_t run = st->backlog.size() - i;
    bool contiguous = true;
    for (std::size_t j = i + 1; j < st->backlog.size(); ++j)
      contiguous = contiguous && st->backlog[j].out_seq == st->backlog[j - 1].out_seq + 1;
    if (contiguous && run <= kBootstrapRunMax) return st->backlog[i];
    // An older keyframe's run contains this one, so it would be broken or too long as well.
    break;
  }
  return ask_keyframe();
}

void SharedStreamHub::mark_shared_frame_sent(std::string_view session_id, std::string_view target_id,
                                             std::uint32_t out_seq) {
  std::lock_guard lock(mu_);
  if (auto* st = target_locked(target_id)) {
    st->consumed_seq[std::string(session_id)] = out_seq;
    st->prune_consumed_and_unconsumed_backlog();
  }
}

bool SharedStreamHub::is_sw_h264_failed(std::string_view target_id) {
  std::lock_guard lock(mu_);
  auto* st = target_locked(target_id);
  return st != nullptr && st->sw_h264_failed;
}

void SharedStreamHub::reset_subscriber_for_resubscribe(std::string_view session_id, std::string_view target_id,
                                                       std::uint32_t fps) {
  {
    std::lock_guard lock(mu_);
    remove_from_other_targets_locked(session_id, target_id);
    auto& st = targets_.try_emplace(std::string(target_id)).first->second;
    st.consumed_seq[std::string(session_id)] = 0;
    st.keyframe_requested = true;
    st.sw_h264_failed = false;
    const bool others = std::any_of(st.subscribers.begin(), st.subscribers.end(),
                                    [&](const auto& kv) { return kv.first != session_id; });
    // Other sessions may still have to take these units, so the backlog is cleared only when this
    // one is alone.
    if (!others) st.backlog.clear();
    st.wake_worker();
  }
  if (auto backend = backend_.lock()) {
    backend->request_h264_keyframe(target_id);
    backend->wake_capture(target_id, fps);
    if (auto n = backend->frame_notify(target_id)) n->notify();
  }
  frames_ready_->notify();
}

void SharedStreamHub::remove_session(std::string_view session_id) {
  {
    std::lock_guard lock(mu_);
    for (auto it = targets_.begin(); it != targets_.end();) {
      auto& st = it->second;
      if (auto s = st.subscribers.find(session_id); s != st.subscribers.end()) st.subscribers.erase(s);
      if (auto c = st.consumed_seq.find(session_id); c != st.consumed_seq.end()) st.consumed_seq.erase(c);
      // Units held back for this session alone can go now.
      st.prune_consumed_and_unconsumed_backlog();
      // A target with a running worker is kept even without subscribers, so its state is not
      // erased under the worker.
      it = st.subscribers.empty() && !st.worker_running ? targets_.erase(it) : std::next(it);
    }
    if (!targets_.empty()) return;
  }
  if (!backend_.expired()) return;
  const auto registry = registry_.lock();
  if (!registry) return;
  std::lock_guard reg(registry->mu);
  // The hub lock was released above because the registry's must be taken first. A session may have
  // joined in between, so targets_ is checked again.
  std::lock_guard lock(mu_);
  if (!targets_.empty()) return;
  // Another backend may have this address by now, with its own hub, hence the comparison with
  // this. The caller must hold its own reference to the hub, as StreamSubscriptionGuard does:
  // dropping the registry's must not destroy it while mu_ is locked.
  if (auto it = registry->hubs.find(identity_); it != registry->hubs.end() && it->second.get() == this)
    registry->hubs.erase(it);
}

}  // namespace tavo::remote::video
