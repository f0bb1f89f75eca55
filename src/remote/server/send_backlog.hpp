#pragma once
// What a host session's connection holds for its controller beyond what the link has
// carried, from readings of the transport's drain: the bytes still queued below the
// session, the rate the link drains them at, and for each video frame how long it waited
// behind earlier bytes before its own began to leave. Live video is sent only while the
// queue stays under about a quarter second of the measured rate, so a slow link lowers the
// frame rate instead of building a queue that control traffic would wait behind; the
// waits feed the video quality control as the socket's backpressure. A record larger than
// the link carries in that time is handed over a piece at a time under the same budget, so
// the queue below the session stays short while it leaves.
//
// One per session, used from the session's strand only (the writer and the media pump);
// time is passed in.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "remote/net/drain.hpp"

namespace tavo::remote::server {

class SendBacklog {
 public:
  using Time = std::chrono::steady_clock::time_point;

  /// How much queued video the link may hold, in time at its measured rate.
  static constexpr std::chrono::milliseconds kVideoBudget{250};
  /// The queue allowed while no rate is known yet.
  static constexpr std::uint64_t kUnknownRateBudget = 131'072;

  /// A frame whose earlier bytes have all been acknowledged: `waited` is how long it sat
  /// behind them (from its write until then).
  struct Drained {
    std::uint32_t seq = 0;
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds waited{0};
  };

  /// A video frame of `bytes` was queued for the writer, and the writer took it.
  void video_queued(std::uint64_t bytes) { video_waiting_ += bytes; }
  void video_taken(std::uint64_t bytes) { video_waiting_ -= std::min(bytes, video_waiting_); }

  /// The writer handed `bytes` to the transport (a whole write, now in its queue).
  void wrote(std::uint64_t bytes) { written_ += bytes; }
  /// The writer holds `bytes` of a record it hands over a piece at a time, not written yet;
  /// video waits behind them as behind the transport's queue.
  void holding(std::uint64_t bytes) { held_ = bytes; }
  /// The same for a video frame, which is followed until its turn on the link comes.
  void wrote_frame(std::uint32_t seq, std::uint64_t bytes, Time now);
  /// A video frame of `bytes` begins at the next byte written; the writer tells its bytes as
  /// it hands them over a piece at a time.
  void frame_begins(std::uint32_t seq, std::uint64_t bytes, Time now);
  /// A video frame of `bytes` left as datagrams beside the transport. They share the link
  /// but no reading of the transport sees them: once the link's rate is known they count as
  /// queued until that rate has carried them, so video over datagrams keeps to the link too;
  /// and the link's rate is measured only over spans in which none left, since the share
  /// they took of it shows in no reading.
  void sent_datagrams(std::uint64_t bytes, Time now);

  /// A reading of the transport at `now`: the rate and the queue are brought up to date,
  /// and the frames whose turn came since (and since the readings only noted) are
  /// returned, oldest first.
  std::vector<Drained> observe(const net::DrainReading& reading, Time now);
  /// The same, keeping the frames whose turn came for the next `observe`.
  void note(const net::DrainReading& reading, Time now);

  /// Bytes in the transport's queue as far as known now: the last reading's, plus what was
  /// written since, plus datagrams the link is still carrying as of the last reading.
  std::uint64_t queued() const;
  /// The link's drain rate in bytes per second, once measured.
  std::optional<double> rate() const { return rate_; }
  /// Whether a video frame may go now, with `waiting` more bytes of control items queued
  /// for the writer (they leave first) besides the video frames it has not taken yet.
  bool video_may_go(std::uint64_t waiting) const;
  /// Whether the video frame of `bytes` at hand may go now, with `waiting` as above: with it
  /// the link holds no more than the budget, or (for a frame larger than that) the link
  /// has all but drained. So the link never holds much more than the budget, which a link
  /// whose queue is a little longer (a shaper's) would drop the rest of.
  bool video_may_take(std::uint64_t waiting, std::uint64_t bytes) const;
  /// The bytes the link may hold now: a quarter second of its rate, or the budget of an
  /// unknown rate.
  std::uint64_t budget() const;

 private:
  struct Frame {
    std::uint32_t seq;
    std::uint64_t start;  // its first byte in the count of written bytes
    std::uint64_t bytes;
    Time written_at;
  };

  /// What the link holds or will be handed before the next video frame: its queue, the rest
  /// of a record handed over in pieces, `waiting` bytes of control items and the frames the
  /// writer has not taken.
  std::uint64_t ahead_of_video(std::uint64_t waiting) const;
  /// Takes off what the link has carried of the datagrams since the last call, at its rate.
  void drain_datagrams(Time now);

  std::uint64_t written_ = 0;
  std::uint64_t video_waiting_ = 0;
  std::uint64_t held_ = 0;
  std::optional<net::DrainReading> last_;
  std::uint64_t written_at_last_ = 0;
  std::deque<Frame> frames_;
  std::vector<Drained> drained_;  // whose turn came, not returned yet
  // The window over which the next rate sample is taken: the queue stayed busy since. Its
  // start, and the bytes acknowledged and sent as datagrams by then.
  struct Window {
    Time at;
    std::uint64_t acked;
    std::uint64_t datagrams;
  };
  std::optional<Window> window_;
  std::uint64_t datagrams_sent_ = 0;
  std::deque<double> samples_;  // the latest few, bytes per second
  std::optional<double> rate_;
  // Datagram bytes the link is taken to still carry, as of `datagrams_at_`.
  double datagrams_ = 0;
  Time datagrams_at_{};
};

}  // namespace tavo::remote::server
