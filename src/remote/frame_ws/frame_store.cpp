#include "remote/frame_ws/frame_store.hpp"

#include <algorithm>
#include <cstring>

#include "base/time.hpp"
#include "proto/wire/le.hpp"
#include "remote/frame_ws/nal_units.hpp"

namespace tavo::remote::frame_ws {
namespace le = proto::wire::le;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kKeyframeWindow = 32;       // keyframe keeps deltas up to seq + 32
constexpr std::uint32_t kContinuationReach = 64;    // further ahead than this: start over
constexpr std::size_t kBootstrapRunMax = 16;        // a longer run from a keyframe: ask anew
constexpr auto kPliSpacing = 180ms;
constexpr std::uint64_t kMaxIntervalMs = 10'000;
constexpr std::uint64_t kDefaultP95Ms = 33;

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

std::vector<std::uint8_t> copy_of(ByteView v) { return {v.begin(), v.end()}; }

void append_set(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& set) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), set.begin(), set.end());
}

}  // namespace

std::vector<std::uint8_t> encode_magic_h264_packet(const EncodedH264Frame& unit) {
  const std::size_t n = unit.data ? unit.data->size() : 0;
  std::vector<std::uint8_t> out(kEncodedPacketHeader + n);
  std::memcpy(out.data(), "H264", 4);
  le::put32(out.data() + 4, unit.width);
  le::put32(out.data() + 8, unit.height);
  le::put32(out.data() + 12, unit.seq);
  le::put32(out.data() + 16, (unit.keyframe ? 1u : 0u) | (unit.hevc ? 2u : 0u));
  if (n != 0) std::memcpy(out.data() + kEncodedPacketHeader, unit.data->data(), n);
  return out;
}

std::vector<std::uint8_t> encode_rgba_packet(const RemoteRgbaFrame& frame) {
  const std::size_t n = frame.rgba ? frame.rgba->size() : 0;
  std::vector<std::uint8_t> out(kRgbaPacketHeader + n);
  le::put32(out.data(), frame.width);
  le::put32(out.data() + 4, frame.height);
  le::put32(out.data() + 8, frame.seq);
  if (n != 0) std::memcpy(out.data() + kRgbaPacketHeader, frame.rgba->data(), n);
  return out;
}

LatestRemoteFrameStore::LatestRemoteFrameStore(FrameStoreClocks clocks) : clocks_(std::move(clocks)) {
  if (!clocks_.monotonic) clocks_.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!clocks_.wall_ms) clocks_.wall_ms = [] { return now_epoch_ms(); };
}

void LatestRemoteFrameStore::reset_queue_state(bool h264_mode) {
  h264_mode_.store(h264_mode, std::memory_order_relaxed);
  {
    std::lock_guard lock(queue_mu_);
    queue_.clear();
  }
  last_delivered_h264_seq_.store(0, std::memory_order_relaxed);
  reasm_oldest_inflight_seq_.store(0, std::memory_order_relaxed);
  std::lock_guard lock(pli_mu_);
  pli_state_.reset();
}

void LatestRemoteFrameStore::store(RemoteRgbaFrame frame) {
  record_arrival_now();
  reset_queue_state(false);
  {
    std::unique_lock lock(latest_mu_);
    latest_ = std::move(frame);
  }
  frame_counter_.bump();
}

void LatestRemoteFrameStore::store_h264(EncodedH264Frame unit) {
  record_arrival_now();
  h264_mode_.store(true, std::memory_order_relaxed);
  const ByteView bytes = unit.data ? ByteView(*unit.data) : ByteView{};
  const AccessUnitInfo info = classify_access_unit(bytes, unit.hevc);

  // Cache what the unit carries, then take the cached sets for a possible rebuild.
  std::optional<std::vector<std::uint8_t>> vps, sps, pps;
  if (unit.hevc) {
    std::lock_guard lock(hevc_sets_mu_);
    if (info.vps) hevc_vps_ = copy_of(*info.vps);
    if (info.sps) hevc_sps_ = copy_of(*info.sps);
    if (info.pps) hevc_pps_ = copy_of(*info.pps);
    if (info.random_access || unit.keyframe) vps = hevc_vps_, sps = hevc_sps_, pps = hevc_pps_;
  } else {
    std::lock_guard lock(h264_sets_mu_);
    if (info.sps) h264_sps_ = copy_of(*info.sps);
    if (info.pps) h264_pps_ = copy_of(*info.pps);
    if (info.random_access || unit.keyframe) sps = h264_sps_, pps = h264_pps_;
  }
  if (!info.has_picture) return;
  if (info.random_access) unit.keyframe = true;

  if (unit.keyframe) {
    const bool in_band = info.sps && info.pps && (!unit.hevc || info.vps);
    const bool cached = sps && pps && (!unit.hevc || vps);
    if (!in_band && cached) {
      std::vector<std::uint8_t> rebuilt;
      rebuilt.reserve(bytes.size() + 16 + (vps ? vps->size() : 0) + sps->size() + pps->size());
      if (unit.hevc && !info.vps) append_set(rebuilt, *vps);
      if (!info.sps) append_set(rebuilt, *sps);
      if (!info.pps) append_set(rebuilt, *pps);
      if (!starts_with_start_code(bytes)) rebuilt.insert(rebuilt.end(), kStartCode, kStartCode + 4);
      rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.end());
      unit.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(rebuilt));
    }
  }

  const SteadyTime arrival = clocks_.monotonic();
  const bool keyframe = unit.keyframe;
  bool restart = false;
  {
    std::lock_guard lock(queue_mu_);
    if (keyframe) {
      const std::uint32_t limit =
          unit.seq > UINT32_MAX - kKeyframeWindow ? UINT32_MAX : unit.seq + kKeyframeWindow;
      const bool beyond = std::any_of(queue_.begin(), queue_.end(),
                                      [&](const Queued& q) { return q.unit.seq > limit; });
      if (beyond) {
        // The host restarted its numbering.
        queue_.clear();
        restart = true;
      } else {
        std::erase_if(queue_, [&](const Queued& q) {
          return q.unit.keyframe || q.unit.seq <= unit.seq || q.unit.seq > limit;
        });
      }
    } else if (auto k = newest_keyframe(queue_); k && queue_[*k].unit.seq > unit.seq) {
      return;
    }
    if (std::any_of(queue_.begin(), queue_.end(),
                    [&](const Queued& q) { return q.unit.seq == unit.seq; }))
      return;
    if (queue_.size() >= kH264QueueMax) queue_.pop_front();
    auto at = std::upper_bound(queue_.begin(), queue_.end(), unit.seq,
                               [](std::uint32_t s, const Queued& q) { return s < q.unit.seq; });
    queue_.insert(at, Queued{std::move(unit), arrival});
  }
  if (restart) {
    last_delivered_h264_seq_.store(0, std::memory_order_relaxed);
    stream_epoch_.fetch_add(1, std::memory_order_relaxed);
  }
  if (keyframe) {
    std::lock_guard lock(pli_mu_);
    pli_state_.reset();
  }
  frame_counter_.bump();
}

std::optional<RemoteRgbaFrame> LatestRemoteFrameStore::latest() const {
  std::shared_lock lock(latest_mu_);
  return latest_;
}

std::optional<std::uint32_t> LatestRemoteFrameStore::latest_seq() const {
  {
    std::lock_guard lock(queue_mu_);
    if (!queue_.empty()) return queue_.back().unit.seq;
  }
  std::shared_lock lock(latest_mu_);
  if (latest_) return latest_->seq;
  return std::nullopt;
}

bool LatestRemoteFrameStore::has_h264_frames() const {
  if (h264_mode_.load(std::memory_order_relaxed) ||
      last_delivered_h264_seq_.load(std::memory_order_relaxed) != 0)
    return true;
  std::lock_guard lock(queue_mu_);
  return !queue_.empty();
}

bool LatestRemoteFrameStore::is_slice_contiguous(const Queue& q, std::size_t start) {
  for (std::size_t i = start + 1; i < q.size(); ++i)
    if (q[i].unit.seq != q[i - 1].unit.seq + 1) return false;
  return true;
}

std::optional<std::size_t> LatestRemoteFrameStore::newest_keyframe(const Queue& q) {
  for (std::size_t i = q.size(); i-- > 0;)
    if (q[i].unit.keyframe) return i;
  return std::nullopt;
}

bool LatestRemoteFrameStore::is_continuation(const Queue& q, std::uint32_t last_seq) {
  if (last_seq == 0) return false;
  const std::uint32_t newest = q.back().unit.seq;
  return last_seq <= newest || last_seq - newest <= kContinuationReach;
}

bool LatestRemoteFrameStore::check_pli_rate_limit(std::uint32_t seq) {
  const SteadyTime now = clocks_.monotonic();
  std::lock_guard lock(pli_mu_);
  if (pli_state_ && pli_state_->first == seq && now - pli_state_->second < kPliSpacing) return false;
  pli_state_ = {seq, now};
  return true;
}

void LatestRemoteFrameStore::note_delivered(std::uint32_t seq) {
  std::uint32_t cur = last_delivered_h264_seq_.load(std::memory_order_relaxed);
  while (cur < seq &&
         !last_delivered_h264_seq_.compare_exchange_weak(cur, seq, std::memory_order_relaxed)) {
  }
  std::lock_guard lock(pli_mu_);
  pli_state_.reset();
}

NextH264Packet LatestRemoteFrameStore::encode_next_h264_packet(std::uint32_t last_seq) {
  std::unique_lock lock(queue_mu_);
  if (last_seq != 0 && queue_.empty()) return {{}, last_seq, false};

  const Queued* pick = nullptr;
  if (last_seq != 0 && is_continuation(queue_, last_seq)) {
    auto first_above = std::find_if(queue_.begin(), queue_.end(),
                                    [&](const Queued& q) { return q.unit.seq > last_seq; });
    if (first_above == queue_.end()) return {{}, last_seq, false};
    for (std::size_t i = queue_.size(); i-- > 0 && queue_[i].unit.seq > last_seq;) {
      if (queue_[i].unit.keyframe) {
        pick = &queue_[i];
        break;
      }
    }
    if (pick == nullptr && first_above->unit.seq == last_seq + 1) pick = &*first_above;
    if (pick == nullptr) {
      const auto age = clocks_.monotonic() - first_above->arrival;
      const auto waiting = static_cast<std::size_t>(queue_.end() - first_above);
      bool give_up;
      if (striped_tcp_mode_.load(std::memory_order_relaxed)) give_up = age >= 160ms;
      else if (reasm_oldest_inflight_seq_.load(std::memory_order_relaxed) == last_seq + 1)
        give_up = age >= 35ms;
      else if (waiting <= 1) give_up = age >= 10ms;
      else give_up = true;
      lock.unlock();
      return {{}, last_seq, give_up && check_pli_rate_limit(last_seq)};
    }
  } else {
    if (queue_.empty()) {
      lock.unlock();
      const bool ask = last_delivered_h264_seq_.load(std::memory_order_relaxed) != 0 &&
                       check_pli_rate_limit(0);
      return {{}, 0, ask};
    }
    auto k = newest_keyframe(queue_);
    if (!k || !is_slice_contiguous(queue_, *k)) return {{}, 0, check_pli_rate_limit(0)};
    pick = &queue_[*k];
  }
  std::vector<std::uint8_t> packet = encode_magic_h264_packet(pick->unit);
  const std::uint32_t seq = pick->unit.seq;
  lock.unlock();
  note_delivered(seq);
  return {std::move(packet), seq, false};
}

std::vector<std::uint8_t> LatestRemoteFrameStore::encode_live_packet(std::uint32_t last_seq) {
  if (has_h264_frames()) return encode_next_h264_packet(last_seq).packet;
  std::shared_lock lock(latest_mu_);
  if (latest_ && latest_->seq != last_seq) return encode_rgba_packet(*latest_);
  return {};
}

bool LatestRemoteFrameStore::has_ready_h264_after(std::uint32_t last_seq) const {
  std::lock_guard lock(queue_mu_);
  if (queue_.empty()) return false;
  if (last_seq != 0 && is_continuation(queue_, last_seq)) {
    return std::any_of(queue_.begin(), queue_.end(), [&](const Queued& q) {
      return q.unit.seq == last_seq + 1 || (q.unit.keyframe && q.unit.seq > last_seq);
    });
  }
  auto k = newest_keyframe(queue_);
  return k && is_slice_contiguous(queue_, *k);
}

bool LatestRemoteFrameStore::has_decodable_initial_frame() const {
  if (has_ready_h264_after(0)) return true;
  std::shared_lock lock(latest_mu_);
  return latest_.has_value();
}

bool LatestRemoteFrameStore::needs_bootstrap_keyframe() const {
  std::lock_guard lock(queue_mu_);
  auto k = newest_keyframe(queue_);
  if (!k || !is_slice_contiguous(queue_, *k)) return true;
  return queue_.size() - *k > kBootstrapRunMax;
}

void LatestRemoteFrameStore::record_arrival_now() {
  const std::int64_t now = clocks_.wall_ms();
  if (now < 0) {
    last_arrival_ms_.store(0, std::memory_order_relaxed);
    return;
  }
  const auto now_u = static_cast<std::uint64_t>(now);
  const std::uint64_t prev = last_arrival_ms_.exchange(now_u, std::memory_order_relaxed);
  if (prev != 0 && now_u > prev && now_u - prev <= kMaxIntervalMs) {
    std::lock_guard lock(intervals_mu_);
    if (arrival_intervals_ms_.size() >= kArrivalWindow) arrival_intervals_ms_.pop_front();
    arrival_intervals_ms_.push_back(now_u - prev);
  }
}

void LatestRemoteFrameStore::reset_arrival() {
  last_arrival_ms_.store(0, std::memory_order_relaxed);
  std::lock_guard lock(intervals_mu_);
  arrival_intervals_ms_.clear();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>>
LatestRemoteFrameStore::frame_age_and_p95_interval_ms() const {
  const std::uint64_t last = last_arrival_ms_.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  const std::int64_t now = clocks_.wall_ms();
  const std::uint64_t age =
      now < 0 || static_cast<std::uint64_t>(now) < last ? 0 : static_cast<std::uint64_t>(now) - last;
  std::vector<std::uint64_t> sorted;
  {
    std::lock_guard lock(intervals_mu_);
    sorted.assign(arrival_intervals_ms_.begin(), arrival_intervals_ms_.end());
  }
  if (sorted.empty()) return std::pair{age, kDefaultP95Ms};
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  return std::pair{age, sorted[std::min(n - 1, n * 95 / 100)]};
}

void LatestRemoteFrameStore::prepare_for_resubscribe(bool expect_h264) {
  stream_epoch_.fetch_add(1, std::memory_order_relaxed);
  reset_queue_state(expect_h264);
  if (expect_h264) {
    std::unique_lock lock(latest_mu_);
    latest_.reset();
  }
  frame_counter_.bump();
}

}  // namespace tavo::remote::frame_ws
