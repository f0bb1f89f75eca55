#pragma once
// The one estimate of a host session's link (a LinkRate), from every reading the session
// has of it: the connection's drain over spans of a quarter second, and, for the video sent
// as datagrams (which no reading of the connection sees, and which a full queue on the way
// drops without a word), the controller's acknowledgement of each frame, which tells
// whether a queue built on the way and what the controller received meanwhile. It follows
// what left (video either way, datagrams) to set the readings against.
//
// One per session, inside SendBacklog, used from the session's strand only; time is passed
// in.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/bitrate.hpp"
#include "remote/net/drain.hpp"
#include "remote/server/link_rate.hpp"

namespace tavo::remote::server {

class LinkEstimate {
 public:
  using Time = std::chrono::steady_clock::time_point;

  /// A queue this small may be the session's own pace rather than the link's: not busy.
  static constexpr std::uint64_t kBusyQueue = 4096;

  explicit LinkEstimate(LinkRate::Settings rate = {}) : rate_(rate) {}

  /// Video frame `seq` of `bytes` left at `now`: over the connection, or as datagrams of
  /// `wire` bytes in all (their headers and parity).
  void video_sent(std::uint32_t seq, std::uint64_t bytes, std::optional<std::uint64_t> wire, Time now);
  /// Datagrams of `bytes` that carry no frame's own bytes (repairs) left at `now`.
  void repairs_sent(std::uint64_t bytes, Time now);
  /// A reading of the transport at `now`; `busy`: bytes waited in it, not sent yet.
  void observe(const net::DrainReading& reading, bool busy, Time now);
  /// The controller's acknowledgement of frame `seq` (SendBacklog::controller_acked).
  void controller_acked(std::uint32_t seq, std::chrono::milliseconds processing, Bitrate received, Time now);

  /// The estimate, and what the link has shown it carries (LinkRate), as of the latest
  /// time this was told of; the estimate at `now`.
  Bitrate rate() const { return rate_.rate(now_); }
  Bitrate shown() const { return rate_.shown(now_); }
  /// The rate datagrams sent are taken to leave the link at, at `now`: the estimate while
  /// the last datagram frame met no queue on the way, what the link has shown it carries
  /// once one met a queue (a step above the link would have the link hold what is taken to
  /// have left, and a shaper's short queue drop the rest).
  Bitrate drain_rate(Time now) const { return datagrams_calm_ ? rate_.rate(now) : rate_.shown(now); }
  /// Whether the controller sends more than its acknowledgements and input lately: an
  /// upload takes the way back.
  bool uploading() const;
  /// Whether reading `r` shows a queue beyond the host (a router's): the round trip grown
  /// well above its least, or (where the transport does not tell it) more bytes on their
  /// way than a short time of the link accounts for.
  bool queue_beyond_host(const net::DrainReading& r) const;
  /// Whether the last video frame went as datagrams.
  bool video_as_datagrams() const { return !sent_frames_.empty() && sent_frames_.back().datagrams; }

 private:
  /// Bytes sent between `from` and `to`, as far as followed: video (either way), all
  /// datagrams (repairs too), video as datagrams, and those frames' datagrams on the wire.
  struct SentSpan {
    std::uint64_t video, datagrams, datagram_video, datagram_video_wire;
  };
  SentSpan sent_between(Time from, Time to) const;
  /// What the connection carried between `from` and `to`, as far as its readings tell.
  Bitrate connection_carried(Time from, Time to) const;
  void follow(Time now);
  /// The least trip of a datagram frame to its acknowledgement of the last few seconds,
  /// with `trip` among them.
  Time::duration quickest_trip(Time::duration trip, Time now);
  /// Whether every frame that left over `span` before `at` went as datagrams and was
  /// acknowledged, as far as followed.
  bool all_acked(Time at, Time::duration span) const;

  LinkRate rate_;
  Time now_{};  // the latest time told of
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
  Bitrate transport_rate_;  // what the transport carried over its last span
  // The bytes the transport had carried at moments of the last few seconds, oldest first.
  std::deque<std::pair<Time, std::uint64_t>> acked_;
  // What came from the controller over the transport's last span; none while not told.
  std::optional<Bitrate> inbound_rate_;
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
    bool acked = false;
  };
  std::deque<SentFrame> sent_frames_;
  // The trips of datagram frames to their acknowledgements: rising, each the least since.
  std::deque<std::pair<Time, Time::duration>> trips_;
  Time cut_at_{};        // when a queue last cut the estimate
  bool datagrams_calm_ = true;  // the last datagram frame acknowledged met no queue
  int queued_acks_ = 0;  // acknowledgements in a row that met a queue
};

}  // namespace tavo::remote::server
