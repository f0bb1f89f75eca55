#include "remote/udp_fast/video.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "proto/wire/le.hpp"

namespace tavo::remote::udp_fast {
namespace le = proto::wire::le;

std::optional<std::vector<Datagram>> fragment_and_seal_video_frame_with_fec(
    udp::TrpUdpCipher& cipher, std::uint32_t frame_seq, std::span<const std::uint8_t> frame,
    std::uint8_t fec_group) {
  const std::size_t count = (frame.size() + kFragmentData - 1) / kFragmentData;
  if (count == 0 || count > kMaxFragments) return std::nullopt;
  const bool parity = fec_group >= 2 && count >= 2;
  const std::size_t group = std::min<std::size_t>(fec_group, 8);
  const std::size_t groups = parity ? (count + group - 1) / group : 0;

  std::vector<Datagram> out;
  out.reserve(count + groups);
  // Scratch for one payload: the larger of a fragment and a parity record.
  std::array<std::uint8_t, kParityHeader + kFragmentData> scratch{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kFragmentData;
    const std::size_t len = std::min(kFragmentData, frame.size() - at);
    le::put32(&scratch[0], frame_seq);
    le::put16(&scratch[4], static_cast<std::uint16_t>(i));
    le::put16(&scratch[6], static_cast<std::uint16_t>(count));
    std::memcpy(&scratch[kFragmentHeader], frame.data() + at, len);
    auto sealed = cipher.seal_datagram(udp::kind::video_fragment, udp::kDirToController,
                                       std::span(scratch.data(), kFragmentHeader + len));
    if (!sealed) return std::nullopt;
    out.push_back(std::move(*sealed));
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * group;
    const std::size_t end = std::min(first + group, count);
    if (end - first < 2) continue;
    std::uint8_t* data = &scratch[kParityHeader];
    std::memset(data, 0, kFragmentData);
    std::uint16_t len_xor = 0;
    std::size_t longest = 0;
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t at = i * kFragmentData;
      const std::size_t len = std::min(kFragmentData, frame.size() - at);
      for (std::size_t b = 0; b < len; ++b) data[b] ^= frame[at + b];
      len_xor ^= static_cast<std::uint16_t>(len);
      longest = std::max(longest, len);
    }
    le::put32(&scratch[0], frame_seq);
    le::put16(&scratch[4], static_cast<std::uint16_t>(first));
    le::put16(&scratch[6], static_cast<std::uint16_t>(count));
    // The number of fragments this parity covers: a short last group says so, or the
    // receiver would read it as reaching past the frame and could never use it.
    scratch[8] = static_cast<std::uint8_t>(end - first);
    scratch[9] = 0;
    le::put16(&scratch[10], len_xor);
    auto sealed = cipher.seal_datagram(udp::kind::video_parity, udp::kDirToController,
                                       std::span(scratch.data(), kParityHeader + longest));
    if (sealed) out.push_back(std::move(*sealed));
  }
  return out;
}

std::optional<std::vector<Datagram>> fragment_and_seal_video_frame(udp::TrpUdpCipher& cipher,
                                                                   std::uint32_t frame_seq,
                                                                   std::span<const std::uint8_t> frame) {
  return fragment_and_seal_video_frame_with_fec(cipher, frame_seq, frame, 0);
}

std::uint8_t adjust_fec_group_for_frame(std::size_t frame_len, std::uint8_t requested) {
  if (frame_len < 4480) return requested;
  if (frame_len < 31360) return requested <= 1 ? 8 : requested;
  return (requested >= 2 && requested <= 4) ? requested : 4;
}

Result<Datagram> seal_client_video_nack(udp::TrpUdpCipher& cipher, std::uint32_t frame_seq,
                                        std::span<const std::uint16_t> indices) {
  if (indices.empty()) return fail("empty NACK index list");
  const std::size_t n = std::min(indices.size(), kMaxNackIndices);
  std::array<std::uint8_t, 5 + 2 * kMaxNackIndices> p{};
  le::put32(&p[0], frame_seq);
  p[4] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) le::put16(&p[5 + 2 * i], indices[i]);
  return cipher.seal_datagram(udp::kind::video_nack, udp::kDirToHost, std::span(p.data(), 5 + 2 * n));
}

std::optional<VideoNack> decode_video_nack_payload(std::span<const std::uint8_t> p) {
  if (p.size() < 7) return std::nullopt;
  std::size_t n = p[4];
  if (n == 0) n = 1;
  if (n > kMaxNackIndices) n = kMaxNackIndices;
  if (p.size() < 5 + 2 * n) return std::nullopt;
  VideoNack nack;
  nack.frame_seq = le::u32(p.data());
  nack.indices.reserve(n);
  for (std::size_t i = 0; i < n; ++i) nack.indices.push_back(le::u16(&p[5 + 2 * i]));
  return nack;
}

// ---- Retransmission cache -----------------------------------------------------------

UdpRtxSentCache::UdpRtxSentCache(SteadyTime now) : refilled_at_(now) {}

void UdpRtxSentCache::record_sent_frame(std::uint32_t frame_seq,
                                        std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                        SteadyTime now) {
  if (!frame || frame->empty()) return;
  const std::size_t count = (frame->size() + kFragmentData - 1) / kFragmentData;
  if (count > kMaxFragments) return;
  if (entries_.size() >= kFrames) entries_.pop_front();
  entries_.push_back(Entry{now, std::move(frame), frame_seq, static_cast<std::uint16_t>(count)});
}

std::optional<Datagram> UdpRtxSentCache::fetch_for_rtx(std::uint32_t frame_seq, std::uint16_t index,
                                                       SteadyTime now) {
  const double elapsed = std::chrono::duration<double>(now - refilled_at_).count();
  const double rate = this->rate();
  // A link of known rate holds repairs to their share of it, bursts included.
  const double most = link_share_ ? std::max(0.75 * rate, kLeastBurst) : std::max(0.75 * rate, kMinRate);
  if (elapsed > 0) tokens_ = tokens_ + elapsed * rate;
  tokens_ = std::min(tokens_, most);
  refilled_at_ = now;

  auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                         [&](const Entry& e) { return e.seq == frame_seq; });
  if (it == entries_.rend()) return std::nullopt;
  if (index >= it->count) return std::nullopt;
  if (now - it->sent_at > kMaxAge) {
    ++refused_too_old_;
    return std::nullopt;
  }
  const auto& frame = *it->frame;
  const std::size_t at = std::size_t{index} * kFragmentData;
  const std::size_t len = std::min(frame.size(), at + kFragmentData) - at;
  const double cost = static_cast<double>(len + kFragmentHeader);
  if (tokens_ < cost) {
    ++refused_budget_;
    return std::nullopt;
  }
  tokens_ -= cost;
  Datagram p(kFragmentHeader + len);
  le::put32(&p[0], frame_seq);
  le::put16(&p[4], index);
  le::put16(&p[6], it->count);
  std::memcpy(&p[kFragmentHeader], frame.data() + at, len);
  return p;
}

void UdpRtxSentCache::update_bitrate_bps(std::uint32_t bps) {
  bitrate_bps_ = bps;
  rate_ = std::clamp(static_cast<double>(bps) / 8.0 * 0.35, kMinRate, kMaxRate);
}

void UdpRtxSentCache::update_link_rate(Bitrate link) {
  link_share_ = link.bps > 0 ? std::optional<double>(link.bytes_per_second() * kLinkShare) : std::nullopt;
}

// ---- Probe gate ---------------------------------------------------------------------

bool UdpFastProbeCoordinator::try_begin_probe(std::optional<SteadyClock::duration> observed,
                                              std::optional<std::uint64_t> path, SteadyTime now) {
  const auto begin = [&] {
    in_flight_ = true;
    probe_began_ = now;
    return true;
  };
  if (path) {
    const bool changed = path_ != 0 && *path != path_;
    path_ = *path;
    if (changed) {
      cooldown_start_.reset();
      return begin();
    }
  }
  if (observed && *observed < min_observed_) return false;
  if (in_flight_ && probe_began_ && now - *probe_began_ < std::chrono::milliseconds(1200)) return false;
  if (cooldown_start_ && now - *cooldown_start_ < cooldown_) return false;
  return begin();
}

}  // namespace tavo::remote::udp_fast
