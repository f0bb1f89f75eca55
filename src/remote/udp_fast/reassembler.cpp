#include "remote/udp_fast/reassembler.hpp"

#include <algorithm>

#include "proto/wire/le.hpp"

namespace tavo::remote::udp_fast {
namespace le = proto::wire::le;
using std::chrono::milliseconds;

namespace {
constexpr std::size_t kMaxParityRecords = 128;
constexpr std::size_t kMaxGapNacks = 6;
constexpr std::size_t kRepairLimit = 24;  // missing fragments beyond which a frame is not repaired

std::size_t missing_of(std::uint16_t count, std::uint16_t received) {
  return count > received ? count - received : 0;
}
}  // namespace

void UdpVideoReassembler::reset() {
  frames_.clear();
  base_ = 0;
  done_ = 0;
  started_ = false;
  last_accepted_.reset();
}

std::uint32_t UdpVideoReassembler::oldest_inflight_seq() const {
  return frames_.empty() ? 0 : frames_.begin()->first;
}

bool UdpVideoReassembler::accept(std::uint32_t s, bool restart_check, SteadyTime now) {
  if (restart_check && s != 0 && base_ >= 17 && s < base_ &&
      (!last_accepted_ || s <= 32 || now - *last_accepted_ >= milliseconds(750))) {
    // The sender started numbering again (a new stream or a restarted host).
    if (s <= 32 || base_ - s > 64) reset();
  }
  bool ok = false;
  if (base_ != 0 && s <= base_) {
    ok = false;
  } else if (base_ == 0 && (s == 0 || !started_)) {
    ok = true;
  } else {
    const std::uint32_t d = s - base_ - 1;
    ok = !(d < 64 && ((done_ >> d) & 1U));
  }
  if (ok) last_accepted_ = now;
  return ok;
}

VideoPushOutcome UdpVideoReassembler::push_datagram(std::uint8_t k,
                                                    std::span<const std::uint8_t> payload,
                                                    SteadyTime now) {
  switch (k) {
    case udp::kind::video_fragment: return push_data_fragment(payload, false, now);
    case udp::kind::video_rtx: return push_data_fragment(payload, true, now);
    case udp::kind::video_parity: return push_parity(payload, now);
    default: return {};
  }
}

std::pair<std::optional<std::vector<std::uint8_t>>, bool> UdpVideoReassembler::push_fragment(
    std::span<const std::uint8_t> payload, SteadyTime now) {
  auto out = push_data_fragment(payload, false, now);
  return {std::move(out.completed_frame), out.dropped_frames};
}

UdpVideoReassembler::Frame* UdpVideoReassembler::find_or_create(std::uint32_t s,
                                                                std::uint16_t count,
                                                                SteadyTime now, bool& mismatch) {
  mismatch = false;
  auto it = frames_.find(s);
  if (it == frames_.end()) {
    Frame f;
    f.count = count;
    f.slots.resize(count);
    f.nack_count.assign(count, 0);
    f.nack_time.resize(count);
    f.first_seen = now;
    f.last_datagram = now;
    return &frames_.emplace(s, std::move(f)).first->second;
  }
  it->second.last_datagram = now;
  if (it->second.count != count) {
    frames_.erase(it);
    mismatch = true;
    return nullptr;
  }
  return &it->second;
}

VideoPushOutcome UdpVideoReassembler::push_data_fragment(std::span<const std::uint8_t> p, bool rtx,
                                                         SteadyTime now) {
  if (p.size() < kFragmentHeader + 1) return {};
  const std::uint32_t s = le::u32(&p[0]);
  const std::uint16_t index = le::u16(&p[4]);
  const std::uint16_t count = le::u16(&p[6]);
  const auto data = p.subspan(kFragmentHeader);
  if (count < 1 || count > kMaxFragments || index >= count) return {};
  if (data.size() > (count == 1 ? 2048 : kFragmentData)) return {};
  if (!accept(s, !rtx, now)) return {};

  VideoPushOutcome out;
  if (count == 1) {
    if (!rtx) collect_older_frame_nacks(s, now, out.nack_requests);
    prune(s, now, out.dropped_frames);
    mark_finished_and_advance(s);
    out.completed_frame.emplace(data.begin(), data.end());
    out.used_retransmission = rtx;
    return out;
  }

  out.dropped_frames = evict_stale(s, now);
  if (!rtx) collect_older_frame_nacks(s, now, out.nack_requests);
  bool mismatch = false;
  Frame* f = find_or_create(s, count, now, mismatch);
  if (mismatch) {
    out.dropped_frames = true;
    return out;
  }
  if (!f->slots[index]) {
    f->slots[index].emplace(data.begin(), data.end());
    ++f->received;
    if (rtx) f->used_retransmission = true;
    if (!f->parities.empty() && f->received < f->count) {
      for (const auto& r : f->parities) {
        if (f->received >= f->count) break;
        try_apply_parity(*f, r);
      }
    }
    if (!rtx && index >= 2 && f->received < f->count) {
      auto gaps = collect_unrecoverable_gap_nacks(*f, index - 1, now);
      if (!gaps.empty()) out.nack_requests.push_back(VideoNack{s, std::move(gaps)});
    }
  }
  return finalize_if_complete(s, std::move(out), now);
}

VideoPushOutcome UdpVideoReassembler::push_parity(std::span<const std::uint8_t> p, SteadyTime now) {
  if (p.size() < kParityHeader + 1) return {};
  FecParityRecord r;
  r.frame_seq = le::u32(&p[0]);
  r.first_index = le::u16(&p[4]);
  r.fragment_count = le::u16(&p[6]);
  r.group_size = p[8];
  r.length_xor = le::u16(&p[10]);
  const auto data = p.subspan(kParityHeader);
  if (r.group_size < 2 || r.group_size > 8) return {};
  if (r.fragment_count < 2 || r.fragment_count > kMaxFragments) return {};
  if (std::min<std::uint32_t>(std::uint32_t{r.first_index} + r.group_size, 65535) > r.fragment_count)
    return {};
  if (data.size() > kFragmentData) return {};
  const std::uint32_t s = r.frame_seq;
  if (!accept(s, true, now)) return {};
  r.data.assign(data.begin(), data.end());

  VideoPushOutcome out;
  out.dropped_frames = evict_stale(s, now);
  bool mismatch = false;
  Frame* f = find_or_create(s, r.fragment_count, now, mismatch);
  if (mismatch) {
    out.dropped_frames = true;
    return out;
  }
  if (!try_apply_parity(*f, r)) {
    const std::size_t group_end = std::size_t{r.first_index} + r.group_size;
    if (f->parities.size() < kMaxParityRecords) f->parities.push_back(std::move(r));
    auto gaps = collect_unrecoverable_gap_nacks(*f, group_end, now);
    if (!gaps.empty()) out.nack_requests.push_back(VideoNack{s, std::move(gaps)});
  }
  return finalize_if_complete(s, std::move(out), now);
}

bool UdpVideoReassembler::try_apply_parity(Frame& f, const FecParityRecord& r) {
  const std::size_t first = r.first_index;
  const std::size_t end = first + r.group_size;
  if (r.group_size < 2 || end > f.count) return false;
  std::size_t missing = end;
  std::uint16_t len_xor = r.length_xor;
  for (std::size_t i = first; i < end; ++i) {
    if (!f.slots[i]) {
      if (missing != end) return false;  // two or more missing: not repairable from one parity
      missing = i;
    } else {
      len_xor ^= static_cast<std::uint16_t>(f.slots[i]->size());
    }
  }
  if (missing == end) return false;
  const std::size_t len = len_xor;
  if (len == 0 || len > kFragmentData || len > r.data.size()) return false;
  std::vector<std::uint8_t> rebuilt(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(len));
  for (std::size_t i = first; i < end; ++i) {
    if (i == missing) continue;
    const auto& frag = *f.slots[i];
    const std::size_t n = std::min(frag.size(), len);
    for (std::size_t b = 0; b < n; ++b) rebuilt[b] ^= frag[b];
  }
  f.slots[missing] = std::move(rebuilt);
  ++f.received;
  f.recovered_by_fec = true;
  return true;
}

VideoPushOutcome UdpVideoReassembler::finalize_if_complete(std::uint32_t s, VideoPushOutcome out,
                                                           SteadyTime now) {
  auto it = frames_.find(s);
  if (it == frames_.end() || it->second.received != it->second.count) return out;
  Frame f = std::move(it->second);
  frames_.erase(it);
  std::size_t total = 0;
  for (const auto& slot : f.slots) total += slot->size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  for (const auto& slot : f.slots) bytes.insert(bytes.end(), slot->begin(), slot->end());
  prune(s, now, out.dropped_frames);
  mark_finished_and_advance(s);
  out.completed_frame = std::move(bytes);
  out.recovered_by_fec = f.recovered_by_fec;
  out.used_retransmission = f.used_retransmission;
  return out;
}

void UdpVideoReassembler::prune(std::uint32_t s, SteadyTime now, bool& dropped) {
  for (auto it = frames_.begin(); it != frames_.end();) {
    const auto age = now - it->second.first_seen;
    if (it->first < s && age >= milliseconds(220)) {
      dropped = true;
      it = frames_.erase(it);
    } else if (it->first >= s && age >= milliseconds(650)) {
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }
}

void UdpVideoReassembler::mark_finished_and_advance(std::uint32_t s) {
  started_ = true;
  std::uint32_t n = s;
  auto lowest = frames_.begin();
  if (lowest != frames_.end() && lowest->first < s) n = lowest->first == 0 ? 0 : lowest->first - 1;
  if (s > base_) {
    const std::uint32_t d = s - base_ - 1;
    if (d < 64) {
      done_ |= std::uint64_t{1} << d;
    } else {
      base_ = s >= 64 ? s - 64 : 0;
      done_ = std::uint64_t{1} << 63;
    }
  }
  if (n > base_) {
    const std::uint32_t shift = n - base_;
    done_ = shift >= 64 ? 0 : done_ >> shift;
    base_ = n;
  }
  while ((done_ & 1U) != 0 && !frames_.contains(base_ + 1)) {
    ++base_;
    done_ >>= 1;
  }
}

bool UdpVideoReassembler::evict_stale(std::uint32_t s, SteadyTime now) {
  bool dropped = false;
  for (auto it = frames_.begin(); it != frames_.end();) {
    const auto lag = static_cast<std::int32_t>(s - it->first);
    const std::int32_t limit = it->second.count <= 15 ? 32 : 48;
    if (now - it->second.first_seen >= milliseconds(650) || lag >= limit) {
      dropped = true;
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }
  while (frames_.size() >= kMaxFrames && !frames_.contains(s)) {
    frames_.erase(frames_.begin());
    dropped = true;
  }
  return dropped;
}

std::vector<std::uint16_t> UdpVideoReassembler::collect_unrecoverable_gap_nacks(Frame& f,
                                                                                std::size_t limit,
                                                                                SteadyTime now) {
  std::vector<std::uint16_t> out;
  const std::size_t end = std::min<std::size_t>(f.count, limit);
  for (std::size_t i = 0; i < end && out.size() < kMaxGapNacks; ++i) {
    if (f.slots[i] || f.nack_count[i] != 0) continue;
    f.nack_count[i] = 1;
    f.nack_time[i] = now;
    out.push_back(static_cast<std::uint16_t>(i));
  }
  return out;
}

void UdpVideoReassembler::collect_older_frame_nacks(std::uint32_t s, SteadyTime now,
                                                    std::vector<VideoNack>& out) {
  for (std::uint32_t back = 1; back <= 3; ++back) {
    const std::uint32_t seq = s - back;
    auto it = frames_.find(seq);
    if (it == frames_.end()) continue;
    Frame& f = it->second;
    if (now - f.first_seen >= milliseconds(380) || missing_of(f.count, f.received) > kRepairLimit)
      continue;
    auto gaps = collect_unrecoverable_gap_nacks(f, f.count, now);
    if (!gaps.empty()) out.push_back(VideoNack{seq, std::move(gaps)});
  }
}

std::vector<VideoNack> UdpVideoReassembler::poll_tail_loss_nacks(SteadyTime now, std::uint32_t rtt_ms) {
  const std::uint32_t rtt = rtt_ms == 0 ? 28 : rtt_ms;
  const auto first_wait = milliseconds(std::clamp<std::uint32_t>(rtt / 2, 10, 24));
  const auto repeat_wait = milliseconds(std::clamp<std::uint32_t>(rtt, 30, 85));
  std::vector<VideoNack> out;
  for (auto& [seq, f] : frames_) {
    if (now - f.first_seen >= milliseconds(360)) continue;
    if (missing_of(f.count, f.received) > kRepairLimit) continue;
    if (now - f.last_datagram < first_wait) continue;
    std::vector<std::uint16_t> ask;
    for (std::size_t i = 0; i < f.count && ask.size() < kMaxNackIndices; ++i) {
      if (f.slots[i]) continue;
      const bool again = f.nack_count[i] == 1 && f.nack_time[i] && now - *f.nack_time[i] >= repeat_wait;
      if (f.nack_count[i] != 0 && !again) continue;
      ++f.nack_count[i];
      f.nack_time[i] = now;
      ask.push_back(static_cast<std::uint16_t>(i));
    }
    if (!ask.empty()) out.push_back(VideoNack{seq, std::move(ask)});
  }
  return out;
}

}  // namespace tavo::remote::udp_fast
