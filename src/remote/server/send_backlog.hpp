#pragma once
// What a host session's connection holds for its controller beyond what the link has
// carried, from readings of the transport's drain: the bytes still queued below the
// session and the rate the link drains them at. Live video is sent only while the queue
// stays under about a quarter second of the measured rate, so a slow link lowers the frame
// rate instead of building a queue that control traffic would wait behind. A record larger
// than the link carries in that time is handed over a piece at a time under the same
// budget, so the queue below the session stays short while it leaves.
//
// The rate is the session's one estimate of its link (a LinkEstimate, told of everything
// that leaves and of every reading here). Datagrams (repairs too) count as queued until the
// link has carried them (at the estimate, or at what the link has shown once a frame met a
// queue on the way), so video over datagrams keeps to the link as well.
//
// While a transfer's piece (a file chunk) or a large control record waits beside subscribed
// video, the two share the link (a LinkShare). While the link shows room, video frames may
// carry padding that probes it upward.
//
// One per session, used from the session's strand only (the writer and the media pump);
// time is passed in.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bitrate.hpp"
#include "remote/net/drain.hpp"
#include "remote/server/link_estimate.hpp"
#include "remote/server/link_share.hpp"

namespace tavo::remote::server {

class SendBacklog {
 public:
  using Time = std::chrono::steady_clock::time_point;

  /// How much queued video the link may hold, in time at its measured rate.
  static constexpr std::chrono::milliseconds kVideoBudget{250};
  static constexpr double kVideoShare = LinkShare::kVideoShare;

  explicit SendBacklog(LinkRate::Settings rate = {}) : link_(rate) {}

  /// A video frame of `bytes` was queued for the writer, and the writer took it.
  void video_queued(std::uint64_t bytes) { video_waiting_ += bytes; }
  void video_taken(std::uint64_t bytes) { video_waiting_ -= std::min(bytes, video_waiting_); }

  /// The writer handed `bytes` to the transport (a whole write, now in its queue).
  void wrote(std::uint64_t bytes) { written_ += bytes; }
  /// The writer holds `bytes` of a record it hands over a piece at a time, not written yet;
  /// video waits behind them as behind the transport's queue.
  void holding(std::uint64_t bytes) { held_ = bytes; }
  /// Datagrams of `bytes` (on the wire) left beside the transport that carry no frame's
  /// own bytes: repairs of what the link lost. They share the link but no reading of the
  /// transport sees them: they count as queued until the link's rate has carried them, and
  /// a span in which some left tells the transport's readings nothing of the link's whole
  /// rate. What the controller received tells nothing of them.
  void sent_datagrams(std::uint64_t bytes, Time now);
  /// Video frame `seq` of `bytes` left at `now` over the connection: the controller's
  /// acknowledgements are set against these.
  void video_sent(std::uint32_t seq, std::uint64_t bytes, Time now);
  /// Video frame `seq` of `bytes` left at `now` as datagrams of `wire` bytes in all (their
  /// headers and parity): they count as datagrams, and the controller's word on what it
  /// received is taken as that much on the wire.
  void video_sent_as_datagrams(std::uint32_t seq, std::uint64_t bytes, std::uint64_t wire, Time now);
  /// The controller's acknowledgement of frame `seq` came at `now`, sent `processing` after
  /// the frame was whole there; it had received video at `received` lately (0: not said).
  /// For a frame that went as datagrams the link's queue shows in how much longer its way
  /// took than the quickest of late: a queue that builds says the link is full at about
  /// what the controller received (the estimate falls there, by at most half and once for
  /// what was sent before); none, while the session kept to the estimate, says the link may
  /// carry more, a step beyond what left just before the frame. A late word with all that
  /// was sent received, while an upload takes the way back, is the way back's queue. Loss
  /// alone, which fills no queue, lowers nothing.
  void controller_acked(std::uint32_t seq, std::chrono::milliseconds processing, Bitrate received, Time now);

  /// A large control record of `bytes` was written (it shares the link with video).
  void wrote_bulk(std::uint64_t bytes, Time now);
  /// Whether a video frame goes before a large control record now: video had less than
  /// its share of what the two sent lately.
  bool video_first() const { return share_.video_first(); }
  /// Whether large control records took a good part of what left lately.
  bool sharing_with_bulk() const { return share_.sharing_with_bulk(); }

  /// A reading of the transport at `now`: the rate and the queue are brought up to date.
  void observe(const net::DrainReading& reading, Time now);

  /// Bytes in the transport's queue as far as known now: the last reading's, plus what was
  /// written since, plus datagrams the link is still carrying as of the last reading.
  std::uint64_t queued() const;
  /// The link's rate as of the last reading or frame.
  Bitrate rate() const { return link_.rate(); }
  /// The most the link carried lately, as of the last reading or frame: what a burst (a
  /// large picture) may be sized from, since the rate may stand a step above the link.
  Bitrate shown_rate() const { return link_.shown(); }
  /// Whether a video frame may go now, with `waiting` more bytes of control items queued
  /// for the writer (they leave first) besides the video frames it has not taken yet.
  bool video_may_go(std::uint64_t waiting) const;
  /// Whether the video frame of `bytes` at hand may go now, with `waiting` as above: with it
  /// the link holds no more than the budget, or (for a frame larger than that) the link
  /// has all but drained. So the link never holds much more than the budget, which a link
  /// whose queue is a little longer (a shaper's) would drop the rest of.
  bool video_may_take(std::uint64_t waiting, std::uint64_t bytes) const;
  /// The bytes the link may hold now: a quarter second of what it has shown it carries (the
  /// estimate may stand a step above that until a queue shows the step wrong, and a shaper's
  /// queue a little longer than a quarter second would drop what the step let wait).
  std::uint64_t budget() const;
  /// Padding the video frame of `bytes` about to go may carry (filler that the viewer's
  /// decoder drops), with `waiting` as above, so that the link is found to carry more before
  /// the video needs it: in bursts of a quarter second (the next a quarter second after one
  /// that found room, a second and a half after one that did not), while the estimate is
  /// below `up_to`, the link shows no queue (in the host, nor beyond it in the round trip),
  /// no transfer shares it, no upload takes the way back and the video goes over the
  /// connection (not as datagrams), what fills the time since the last frame (at most a
  /// tenth of a second) at the estimate, within the video's budget. A burst that shows no queue steps the estimate up; one that fills takes
  /// it to what the link carried; the pause lets what it queued drain. 0 otherwise.
  std::uint64_t probe_padding(std::uint64_t bytes, std::uint64_t waiting, Bitrate up_to, Time now);
  /// The bytes waiting in the host itself, as far as known now: in the transport, not sent
  /// yet (as of the last reading, plus what was written since), in the rest of a record
  /// handed over in pieces, and in video frames the writer has not taken.
  std::uint64_t waiting_in_host() const;

 private:
  /// What the link holds or will be handed before the next video frame: its queue, the rest
  /// of a record handed over in pieces, `waiting` bytes of control items and the frames the
  /// writer has not taken.
  std::uint64_t ahead_of_video(std::uint64_t waiting) const;
  /// Takes off what the link has carried of the datagrams since the last call, at its rate.
  void drain_datagrams(Time now);

  LinkEstimate link_;
  LinkShare share_;
  std::uint64_t written_ = 0;
  std::uint64_t video_waiting_ = 0;
  std::uint64_t held_ = 0;
  std::optional<net::DrainReading> last_;
  std::uint64_t written_at_last_ = 0;
  // Datagram bytes the link is taken to still carry, as of `datagrams_at_`.
  double datagrams_ = 0;
  Time datagrams_at_{};
  Time padded_at_{};      // when a frame last went (padded or not)
  Time burst_until_{};    // the end of the last (or running) burst of padding
  Bitrate burst_from_{};  // the estimate when it began
};

}  // namespace tavo::remote::server
