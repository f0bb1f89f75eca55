#pragma once
// Video over the fast path, receiving side: frames are rebuilt from fragments (kinds 4 and
// 9) and parity (kind 7); a single loss per parity group is repaired at once, other losses
// are asked for again (NACK) a bounded number of times; frames that cannot be completed in
// time are abandoned and reported, so that the session can ask for a keyframe.
//
// Owned by one receive task; not synchronised. Every datagram is hostile input: malformed
// ones give an empty outcome, and the table holds at most 16 frames (plus the one being fed).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "remote/udp_fast/video.hpp"

namespace tavo::remote::udp_fast {

struct FecParityRecord {
  std::uint32_t frame_seq = 0;
  std::uint16_t first_index = 0;
  std::uint16_t fragment_count = 0;
  std::uint8_t group_size = 0;
  std::uint16_t length_xor = 0;
  std::vector<std::uint8_t> data;
};

struct VideoPushOutcome {
  std::vector<VideoNack> nack_requests;
  std::optional<std::vector<std::uint8_t>> completed_frame;
  bool dropped_frames = false;
  bool recovered_by_fec = false;
  bool used_retransmission = false;
};

class UdpVideoReassembler {
 public:
  static constexpr std::size_t kMaxFrames = 16;

  /// Feeds one opened datagram of kind 4, 7 or 9; other kinds give an empty outcome.
  VideoPushOutcome push_datagram(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                 SteadyTime now);
  /// A first-transmission fragment whose NACKs are discarded.
  std::pair<std::optional<std::vector<std::uint8_t>>, bool> push_fragment(
      std::span<const std::uint8_t> payload, SteadyTime now);
  /// NACKs for frames whose last fragments are overdue; `rtt_ms` 0 is read as 28.
  std::vector<VideoNack> poll_tail_loss_nacks(SteadyTime now, std::uint32_t rtt_ms);
  /// The lowest frame sequence number still being assembled; 0 when none.
  std::uint32_t oldest_inflight_seq() const;
  bool has_inflight() const { return !frames_.empty(); }
  void reset();

  // Inspection for tests.
  std::uint32_t base() const { return base_; }
  std::size_t frames_in_table() const { return frames_.size(); }

 private:
  struct Frame {
    std::uint16_t count = 0;
    std::uint16_t received = 0;
    std::vector<std::optional<std::vector<std::uint8_t>>> slots;
    std::vector<std::uint8_t> nack_count;
    std::vector<std::optional<SteadyTime>> nack_time;
    std::vector<FecParityRecord> parities;
    SteadyTime first_seen{};
    SteadyTime last_datagram{};
    bool recovered_by_fec = false;
    bool used_retransmission = false;
  };

  bool accept(std::uint32_t s, bool restart_check, SteadyTime now);
  VideoPushOutcome push_data_fragment(std::span<const std::uint8_t> payload, bool rtx, SteadyTime now);
  VideoPushOutcome push_parity(std::span<const std::uint8_t> payload, SteadyTime now);
  Frame* find_or_create(std::uint32_t s, std::uint16_t count, SteadyTime now, bool& mismatch);
  VideoPushOutcome finalize_if_complete(std::uint32_t s, VideoPushOutcome out, SteadyTime now);
  void prune(std::uint32_t s, SteadyTime now, bool& dropped);
  void mark_finished_and_advance(std::uint32_t s);
  bool evict_stale(std::uint32_t s, SteadyTime now);
  void collect_older_frame_nacks(std::uint32_t s, SteadyTime now, std::vector<VideoNack>& out);
  static bool try_apply_parity(Frame& f, const FecParityRecord& r);
  static std::vector<std::uint16_t> collect_unrecoverable_gap_nacks(Frame& f, std::size_t limit,
                                                                    SteadyTime now);

  std::map<std::uint32_t, Frame> frames_;
  std::uint32_t base_ = 0;
  std::uint64_t done_ = 0;  // bit i: frame base + 1 + i is finished
  bool started_ = false;
  std::optional<SteadyTime> last_accepted_;
};

}  // namespace tavo::remote::udp_fast
