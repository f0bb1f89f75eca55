#pragma once
// What a host session's connection holds for its controller beyond what the link has
// carried, from readings of the transport's drain: the bytes still queued below the
// session and the rate the link drains them at. Live video is sent only while the queue
// stays under about a quarter second of the measured rate, so a slow link lowers the frame
// rate instead of building a queue that control traffic would wait behind. A record larger
// than the link carries in that time is handed over a piece at a time under the same
// budget, so the queue below the session stays short while it leaves.
//
// The rate is a LinkRate: it starts at a rate even a slow link carries and follows what the
// link shows. The connection's drain tells it over spans of a quarter second; for the video
// sent as datagrams (which no reading of the connection sees, and which a full queue on the
// way drops without a word), the controller's acknowledgement of each frame tells whether
// a queue built on the way and what it received meanwhile. Datagrams (repairs too) count as
// queued until the rate has carried them, so video over datagrams keeps to the link as well.
//
// While a transfer's piece (a file chunk) or a large control record waits beside subscribed
// video, the two share the link: video goes first while it has had less than its share of
// what left lately, so the picture keeps coming during a download and the download takes
// the rest.
//
// One per session, used from the session's strand only (the writer and the media pump);
// time is passed in.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "remote/net/drain.hpp"
#include "remote/server/link_rate.hpp"
#include "remote/video/bitrate.hpp"

namespace tavo::remote::server {

class SendBacklog {
 public:
  using Time = std::chrono::steady_clock::time_point;

  /// How much queued video the link may hold, in time at its measured rate.
  static constexpr std::chrono::milliseconds kVideoBudget{250};
  /// Video's share of the link while a large control record waits beside it: enough for
  /// pictures of a screen that changes much to keep coming, the rest the transfer's. A
  /// download's chunks carry the file in base64, four bytes on the wire for three of it:
  /// at this share the file still comes at half the link.
  static constexpr double kVideoShare = 0.3;

  explicit SendBacklog(LinkRate::Settings rate = {}) : rate_(rate) {}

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
  void video_sent(std::uint32_t seq, std::uint64_t bytes, Time now) { video_left(seq, bytes, false, now); }
  /// Video frame `seq` of `bytes` left at `now` as datagrams of `wire` bytes in all (their
  /// headers and parity): they count as datagrams, and the controller's word on what it
  /// received is taken as that much on the wire.
  void video_sent_as_datagrams(std::uint32_t seq, std::uint64_t bytes, std::uint64_t wire, Time now);
  /// The controller's acknowledgement of frame `seq` came at `now`, sent `processing` after
  /// the frame was whole there; it had received video at `received` bytes per second lately
  /// (0: not said). For a frame that went as datagrams the link's queue shows in how much
  /// longer its way took than the quickest of late: a queue that builds says the link is
  /// full at about what the controller received (the estimate falls there, by at most half
  /// and once for what was sent before); none, while the session kept to the estimate, says
  /// the link may carry more, a step beyond what left just before the frame. A late word
  /// with all that was sent received, while an upload takes the way back, is the way
  /// back's queue. Loss alone, which fills no queue, lowers nothing.
  void controller_acked(std::uint32_t seq, std::chrono::milliseconds processing, double received, Time now);

  /// A large control record of `bytes` was written (it shares the link with video).
  void wrote_bulk(std::uint64_t bytes, Time now);
  /// Whether a video frame goes before a large control record now: video had less than
  /// its share of what the two sent lately.
  bool video_first() const;
  /// Whether large control records took a good part of what left lately.
  bool sharing_with_bulk() const { return shared_bulk_ > 0.2 * (shared_video_ + shared_bulk_); }

  /// A reading of the transport at `now`: the rate and the queue are brought up to date.
  void observe(const net::DrainReading& reading, Time now);

  /// Bytes in the transport's queue as far as known now: the last reading's, plus what was
  /// written since, plus datagrams the link is still carrying as of the last reading.
  std::uint64_t queued() const;
  /// The link's rate in bytes per second as of the last reading or datagram.
  double rate() const { return rate_.rate(now_); }
  /// The most the link carried lately, as of the last reading or datagram: what a burst
  /// (a large picture) may be sized from, since the rate may stand a step above the link.
  double shown_rate() const { return rate_.shown(now_); }
  /// Whether a video frame may go now, with `waiting` more bytes of control items queued
  /// for the writer (they leave first) besides the video frames it has not taken yet.
  bool video_may_go(std::uint64_t waiting) const;
  /// Whether the video frame of `bytes` at hand may go now, with `waiting` as above: with it
  /// the link holds no more than the budget, or (for a frame larger than that) the link
  /// has all but drained. So the link never holds much more than the budget, which a link
  /// whose queue is a little longer (a shaper's) would drop the rest of.
  bool video_may_take(std::uint64_t waiting, std::uint64_t bytes) const;
  /// The bytes the link may hold now: a quarter second of its rate.
  std::uint64_t budget() const;
  /// Padding the video frame of `bytes` about to go may carry (filler that the viewer's
  /// decoder drops), with `waiting` as above, so that the link is found to carry more before
  /// the video needs it: in bursts of a quarter second (the next a quarter second after one
  /// that found room, a second and a half after one that did not), while the
  /// estimate is below `up_to`, the link shows no queue (in the host, nor beyond it in the
  /// round trip), no transfer shares it, no upload takes the way back and the video goes
  /// over the connection (not as datagrams), what fills
  /// the time since the last frame (at most a tenth of a second) at the estimate, within the
  /// video's budget. A burst that shows no queue steps the estimate up; one that fills takes
  /// it to what the link carried; the pause lets what it queued drain. 0 otherwise.
  std::uint64_t probe_padding(std::uint64_t bytes, std::uint64_t waiting, video::Bitrate up_to, Time now);
  /// The bytes waiting in the host itself, as far as known now: in the transport, not sent
  /// yet (as of the last reading, plus what was written since), in the rest of a record
  /// handed over in pieces, and in video frames the writer has not taken.
  std::uint64_t waiting_in_host() const;

 private:
  /// What the link holds or will be handed before the next video frame: its queue, the rest
  /// of a record handed over in pieces, `waiting` bytes of control items and the frames the
  /// writer has not taken.
  std::uint64_t ahead_of_video(std::uint64_t waiting) const;
  /// Whether reading `r` shows a queue beyond the host (a router's): the round trip grown
  /// well above its least, or (where the transport does not tell it) more bytes on their
  /// way than a short time of the link accounts for.
  bool queue_beyond_host(const net::DrainReading& r) const;
  /// Takes off what the link has carried of the datagrams since the last call, at its rate.
  void drain_datagrams(Time now);
  /// Bytes sent between `from` and `to`, as far as followed: video (either way), all
  /// datagrams (repairs too), video as datagrams, and those frames' datagrams on the wire.
  struct SentSpan {
    std::uint64_t video, datagrams, datagram_video, datagram_video_wire;
  };
  SentSpan sent_between(Time from, Time to) const;
  void follow(Time now);
  void video_left(std::uint32_t seq, std::uint64_t bytes, bool as_datagrams, Time now);

  std::uint64_t written_ = 0;
  std::uint64_t video_waiting_ = 0;
  std::uint64_t held_ = 0;
  std::optional<net::DrainReading> last_;
  std::uint64_t written_at_last_ = 0;
  // The span over which the next reading of the transport's rate is taken: its start, the
  // bytes acknowledged and sent as datagrams by then, and whether the queue stayed busy.
  struct Window {
    Time at;
    std::uint64_t acked;
    std::uint64_t datagrams;
    bool busy;
    std::optional<std::uint64_t> received;
    bool beyond = false;  // a reading showed a queue beyond the host
  };
  std::optional<Window> window_;
  double transport_rate_ = 0;  // what the transport carried over its last span
  // What came from the controller over the transport's last span; none while not told.
  std::optional<double> inbound_rate_;
  std::uint64_t datagrams_sent_ = 0;
  std::uint64_t video_sent_ = 0;
  std::uint64_t datagram_video_sent_ = 0;
  std::uint64_t datagram_video_wire_ = 0;  // the same frames' datagrams on the wire
  // The counts above at moments of the last few seconds, oldest first.
  struct Sent {
    Time at;
    std::uint64_t video, datagrams, datagram_video, datagram_video_wire;
  };
  std::deque<Sent> sent_;
  // The frames sent lately, for their acknowledgements.
  struct SentFrame {
    std::uint32_t seq;
    Time at;
    std::uint64_t bytes;
    bool datagrams;
  };
  std::deque<SentFrame> sent_frames_;
  // The trips of datagram frames to their acknowledgements: rising, each the least since.
  std::deque<std::pair<Time, Time::duration>> trips_;
  Time::duration quickest_trip(Time::duration trip, Time now);
  Time cut_at_{};        // when a queue last cut the estimate
  int queued_acks_ = 0;  // acknowledgements in a row that met a queue
  LinkRate rate_;
  Time now_{};
  // Datagram bytes the link is taken to still carry, as of `datagrams_at_`.
  double datagrams_ = 0;
  Time datagrams_at_{};
  // What video and large control records sent lately, decaying, as of `shared_at_`.
  double shared_video_ = 0, shared_bulk_ = 0;
  Time shared_at_{};
  Time padded_at_{};    // when a frame last went (padded or not)
  Time burst_until_{};  // the end of the last (or running) burst of padding
  double burst_from_ = 0;  // the estimate when it began
  void decay_shares(Time now);
};

}  // namespace tavo::remote::server
