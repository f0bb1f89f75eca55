#pragma once
// Video over the fast path, sending side: a frame (the complete video packet, opaque here)
// is cut into fragments of at most 1120 bytes, sealed as kind 4, optionally followed by
// XOR parity (kind 7) over groups of up to 8 fragments; lost fragments are resent (kind 9)
// from a short-lived cache when the controller's NACK (kind 8) asks, within a byte budget.
//
// Payloads, little-endian:
//   fragment (4, 9)  u32 frame seq | u16 index | u16 count (1..1024) | data
//   parity (7)       u32 frame seq | u16 first index | u16 count | u8 group size (2..8) |
//                    u8 0 | u16 XOR of the data lengths | XOR of the data, zero-padded
//   NACK (8)         u32 frame seq | u8 n (1..8) | n x u16 index

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bitrate.hpp"
#include "base/result.hpp"
#include "remote/udp/datagram.hpp"

namespace tavo::remote::udp_fast {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline constexpr std::size_t kFragmentData = 1120;
inline constexpr std::size_t kMaxFragments = 1024;
inline constexpr std::size_t kMaxFrameBytes = kFragmentData * kMaxFragments;  // 1,146,880
inline constexpr std::size_t kFragmentHeader = 8;
inline constexpr std::size_t kParityHeader = 12;
inline constexpr std::size_t kMaxNackIndices = 8;

using Datagram = std::vector<std::uint8_t>;

/// The sealed datagrams of one frame: every fragment in index order, then one parity per
/// group of at least two fragments (group size min(fec_group, 8); 0 or 1: no parity).
/// Nothing for an empty frame, one of more than 1024 fragments, or a failed fragment seal;
/// a parity whose seal fails is left out.
std::optional<std::vector<Datagram>> fragment_and_seal_video_frame_with_fec(
    udp::TrpUdpCipher& cipher, std::uint32_t frame_seq, std::span<const std::uint8_t> frame,
    std::uint8_t fec_group);
std::optional<std::vector<Datagram>> fragment_and_seal_video_frame(udp::TrpUdpCipher& cipher,
                                                                   std::uint32_t frame_seq,
                                                                   std::span<const std::uint8_t> frame);

/// The group size the host uses for a frame of `frame_len` bytes when the profile in force
/// enables parity: short frames keep the request, middle ones get 8 unless the request asks
/// for parity already, large ones at most 4.
std::uint8_t adjust_fec_group_for_frame(std::size_t frame_len, std::uint8_t requested);

struct VideoNack {
  std::uint32_t frame_seq = 0;
  std::vector<std::uint16_t> indices;

  friend bool operator==(const VideoNack&, const VideoNack&) = default;
};

/// A kind 8 datagram asking again for `indices` (the first 8) of frame `frame_seq`.
/// Errors: "empty NACK index list", the cipher's.
Result<Datagram> seal_client_video_nack(udp::TrpUdpCipher& cipher, std::uint32_t frame_seq,
                                        std::span<const std::uint16_t> indices);

/// At least 7 bytes; a count byte of 0 reads as 1 and above 8 as 8; the payload must hold
/// the indices it announces.
std::optional<VideoNack> decode_video_nack_payload(std::span<const std::uint8_t> payload);

/// The host's cache of recently sent frames for retransmission, per session. Not
/// synchronised: the session keeps it behind its own lock.
class UdpRtxSentCache {
 public:
  static constexpr std::size_t kFrames = 32;
  static constexpr auto kMaxAge = std::chrono::milliseconds(650);
  static constexpr double kMinRate = 131072;
  static constexpr double kMaxRate = 3145728;

  explicit UdpRtxSentCache(SteadyTime now);

  /// Keeps `frame` (shared, not copied); frames that are empty or too large are not kept.
  void record_sent_frame(std::uint32_t frame_seq, std::shared_ptr<const std::vector<std::uint8_t>> frame,
                         SteadyTime now);
  /// The fragment payload (kind 4 layout) to reseal as kind 9, when the frame is still
  /// cached, younger than 650 ms and the budget covers its data + 8 bytes.
  std::optional<Datagram> fetch_for_rtx(std::uint32_t frame_seq, std::uint16_t index, SteadyTime now);
  /// rate = bps / 8 x 0.35 bytes per second, within 131,072 ... 3,145,728.
  void update_bitrate_bps(std::uint32_t bps);
  /// The link carries `link` (0: not known): repairs take at most a quarter of it, below
  /// the floor above, since a repair the link has no room for is lost again and takes the
  /// room of the video behind it.
  void update_link_rate(Bitrate link);
  static constexpr double kLinkShare = 0.25;
  static constexpr double kLeastBurst = 4096;

  double rate() const { return link_share_ ? std::min(rate_, *link_share_) : rate_; }
  std::uint32_t bitrate_bps() const { return bitrate_bps_; }
  std::uint64_t refused_too_old() const { return refused_too_old_; }
  std::uint64_t refused_budget() const { return refused_budget_; }

 private:
  struct Entry {
    SteadyTime sent_at;
    std::shared_ptr<const std::vector<std::uint8_t>> frame;
    std::uint32_t seq = 0;
    std::uint16_t count = 0;
  };
  std::deque<Entry> entries_;
  double rate_ = 524288;
  double tokens_ = 262144;
  std::optional<double> link_share_;
  SteadyTime refilled_at_;
  std::uint32_t bitrate_bps_ = 12'000'000;
  std::uint64_t refused_too_old_ = 0;
  std::uint64_t refused_budget_ = 0;
};

/// A gate for bandwidth probes: at most one in flight (for 1.2 s), none during a cool-down,
/// none below a minimum observed value; a change of path starts one at once.
class UdpFastProbeCoordinator {
 public:
  UdpFastProbeCoordinator(SteadyClock::duration min_observed, SteadyClock::duration cooldown)
      : min_observed_(min_observed), cooldown_(cooldown) {}

  bool try_begin_probe(std::optional<SteadyClock::duration> observed,
                       std::optional<std::uint64_t> path, SteadyTime now);

 private:
  SteadyClock::duration min_observed_;
  SteadyClock::duration cooldown_;
  std::optional<SteadyTime> probe_began_;
  std::optional<SteadyTime> cooldown_start_;
  std::uint64_t path_ = 0;
  bool in_flight_ = false;
};

}  // namespace tavo::remote::udp_fast
