#include "remote/server/link_estimate.hpp"

#include <algorithm>

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;

// A reading of the transport's rate spans at least this long, so that it measures the
// link rather than the moment.
constexpr auto kSampleSpan = 250ms;
// Frames followed at once for the controller's acknowledgements.
constexpr std::size_t kFramesFollowed = 64;
// What the controller says it received is set against what was sent over this span before
// its word (the video's way there and the controller's own span of measure lie between).
constexpr auto kReceivedSpan = 1000ms;
constexpr auto kReceivedLag = 200ms;
constexpr auto kSentFollowed = 3s;
// The transport's readings are kept at most this often for the spans the controller measures.
constexpr auto kAckedEvery = 50ms;
// A datagram frame's trip this much beyond the quickest of the last few seconds met a
// queue on the way: the link is full, once two frames in a row have shown it. One this
// short met none.
constexpr auto kQueueFull = 100ms;
constexpr auto kQueueCalm = 40ms;
constexpr int kQueuedAcks = 2;
// A frame that met no queue tells the link carried what left over this span before it.
constexpr auto kCalmSpan = 250ms;
// The controller sends at least this much while something besides its acknowledgements
// and input takes the way back (an upload): below it, a datagram frame's late word is the
// link's queue.
constexpr Bitrate kWayBackBusy{128'000};
// What the controller received falls short of what was sent below this share.
constexpr double kReceivedShort = 0.8;
constexpr auto kTripsFollowed = 10s;
// A round trip this much above the least is a queue beyond the host; without the round
// trip, bytes on their way beyond this long a time of the link are.
constexpr auto kQueueBeyond = 60ms;
constexpr auto kInFlightMost = 150ms;

}  // namespace

void LinkEstimate::follow(Time now) {
  now_ = std::max(now_, now);
  const Sent counts{now, video_sent_, datagrams_sent_, datagram_video_sent_, datagram_video_wire_};
  if (!sent_.empty() && sent_.back().at == now) sent_.back() = counts;
  else sent_.push_back(counts);
  while (sent_.size() > 2 && now - sent_[1].at > kSentFollowed) sent_.pop_front();
}

void LinkEstimate::repairs_sent(std::uint64_t bytes, Time now) {
  datagrams_sent_ += bytes;
  follow(now);
}

void LinkEstimate::video_sent(std::uint32_t seq, std::uint64_t bytes, std::optional<std::uint64_t> wire, Time now) {
  if (wire) {
    datagrams_sent_ += *wire;
    datagram_video_sent_ += bytes;
    datagram_video_wire_ += std::max(*wire, bytes);
  }
  if (sent_frames_.size() == kFramesFollowed) sent_frames_.pop_front();
  sent_frames_.push_back(SentFrame{seq, now, bytes, wire.has_value()});
  video_sent_ += bytes;
  follow(now);
}

Bitrate LinkEstimate::connection_carried(Time from, Time to) const {
  // Between the readings kept last at or before each end, over their own times. Where the
  // readings begin after `from`, the connection carried nothing before its first.
  const std::pair<Time, std::uint64_t>* a = nullptr;
  const std::pair<Time, std::uint64_t>* b = nullptr;
  for (const auto& r : acked_) {
    if (r.first > to) break;
    if (r.first <= from || !a) a = &r;
    b = &r;
  }
  if (!a) return Bitrate{};
  const auto span = std::max<Time::duration>(b->first - std::min(a->first, from), kSampleSpan);
  return Bitrate::of_bytes_in(static_cast<double>(b->second - std::min(a->second, b->second)), span);
}

LinkEstimate::SentSpan LinkEstimate::sent_between(Time from, Time to) const {
  // The counts as of a moment: those of the last entry at or before it.
  const auto at = [&](Time t) {
    Sent v{t, 0, 0, 0, 0};
    for (const Sent& s : sent_) {
      if (s.at > t) break;
      v = s;
    }
    return v;
  };
  const Sent a = at(from), b = at(to);
  return SentSpan{b.video - a.video, b.datagrams - a.datagrams, b.datagram_video - a.datagram_video,
                  b.datagram_video_wire - a.datagram_video_wire};
}

bool LinkEstimate::uploading() const { return inbound_rate_ && *inbound_rate_ >= kWayBackBusy; }

void LinkEstimate::controller_acked(std::uint32_t seq, std::chrono::milliseconds processing, Bitrate received,
                                    Time now) {
  now_ = std::max(now_, now);
  const SentSpan span = sent_between(now - kReceivedLag - kReceivedSpan, now - kReceivedLag);
  const Bitrate sent = Bitrate::of_bytes_in(static_cast<double>(span.video), kReceivedSpan);
  // What the link carried: the transport's readings (the video sent over the connection
  // among them), and the share of what the controller received that came as datagrams,
  // with the frames' own datagram bytes (headers, parity) in proportion: for the small
  // units of a calm screen they are one and a half to two and a half times the video, and
  // counted short the link is taken to carry less than it carries, never steps up and
  // holds the pictures back. Repairs are left out: sent for what the link lost, they tell
  // of no more room on it, and counted as carried they would lift the estimate far above
  // a link that drops. Video over the connection is in the transport's readings already:
  // counted again from the controller's word, the link would be taken to carry it twice.
  const double wire = span.datagram_video == 0 ? 1.0
                                                : std::max(1.0, static_cast<double>(span.datagram_video_wire) /
                                                                    static_cast<double>(span.datagram_video));
  const double as_datagrams =
      span.video == 0 ? 0.0 : static_cast<double>(span.datagram_video) / static_cast<double>(span.video);
  // What the connection carried beside them is taken over the same span, and no more than
  // over its last one: a frame too large for one burst of datagrams goes over the connection
  // at the link's whole rate for a moment, and that moment's rate added to a second's
  // datagrams would count the link's time twice.
  const Bitrate beside =
      min(transport_rate_, connection_carried(now - kReceivedLag - kReceivedSpan, now - kReceivedLag));
  const Bitrate carried = received.scaled(as_datagrams * wire) + beside;
  // An upload takes the way back; where the transport does not tell, it may.
  const bool way_back_busy = !inbound_rate_ || uploading();

  const auto frame = std::find_if(sent_frames_.begin(), sent_frames_.end(), [&](const SentFrame& f) { return f.seq == seq; });
  if (frame != sent_frames_.end()) frame->acked = true;
  if (frame == sent_frames_.end() || !frame->datagrams) {
    // The connection's own readings measure the link where it carried the frame.
    if (received.bps > 0) rate_.carried(carried, now);
    return;
  }
  // The frame's trip beyond the quickest of late, less its own time on the link at the
  // estimate: the queue it met on the way (or the controller's acknowledgement met on the
  // way back).
  const auto trip = now - frame->at - processing;
  const auto queue = trip - quickest_trip(trip, now) -
                     std::chrono::duration_cast<Time::duration>(
                         rate_.rate(now).time_for_bytes(static_cast<double>(frame->bytes)));
  const bool after_cut = frame->at >= cut_at_;
  datagrams_calm_ = queue < kQueueCalm;
  if (queue >= kQueueFull) {
    // A queue builds: the link is full at about what the controller received and the
    // connection carried. Unless the controller received what was sent in the second
    // before the frame while the connection carried less than the video, and the
    // controller sends more than its word and input: that is the way back's queue
    // (acknowledgements behind an upload), not the link's. Once a frame sent
    // after the cut has shown it too; the frames before it met the old queue.
    const Bitrate sent_before =
        Bitrate::of_bytes_in(static_cast<double>(sent_between(frame->at - kReceivedSpan, frame->at).video), kReceivedSpan);
    // The way back can hold acknowledgements only while something else takes it.
    const bool way_back = way_back_busy && received.bps > 0 && received >= sent_before.scaled(kReceivedShort) &&
                          transport_rate_ < sent_before;
    if (after_cut && !way_back && ++queued_acks_ >= kQueuedAcks) {
      rate_.queued(max(carried, rate_.rate(now).scaled(0.5)), now);
      cut_at_ = now;
      queued_acks_ = 0;
    }
    return;
  }
  queued_acks_ = 0;
  if (received.bps > 0) rate_.carried(carried, now);
  // No queue on the way: the link may carry more, however little was sent (the video's
  // bitrate keeps to a share of the estimate), a step beyond what it carried. Where the
  // controller received what was sent in the second it measured, the frame, which met no
  // queue after what left in the span before it, says the link carried that too: the
  // controller's measure, of a second that ended a while ago, tells of it only later.
  // Before the controller has said what it received (it measures over spans of half a
  // second and more), every frame of that span acknowledged whole says so too: at the
  // start of a view the estimate would otherwise stand at the start rate until the first
  // measure and only then begin to climb. While an upload takes the way back a step is
  // not taken at all: a queue the video then built on the link would read as the way
  // back's, and the step would never be taken back.
  const bool all_came = received.bps == 0 && all_acked(frame->at, kCalmSpan);
  if (queue < kQueueCalm && after_cut && (sent.bps > 0 || all_came) && !uploading()) {
    const Bitrate lately = Bitrate::of_bytes_in(
        static_cast<double>(sent_between(frame->at - kCalmSpan, frame->at).datagram_video_wire), kCalmSpan);
    rate_.kept_up(now, all_came || received >= sent.scaled(kReceivedShort) ? max(carried, lately + beside)
                                                                            : carried);
  }
}

bool LinkEstimate::all_acked(Time at, Time::duration span) const {
  // Frames older than the first followed are not known: the span is known whole only if
  // the first followed left before it.
  if (sent_frames_.size() == kFramesFollowed && sent_frames_.front().at >= at - span) return false;
  return std::all_of(sent_frames_.begin(), sent_frames_.end(), [&](const SentFrame& f) {
    return f.at < at - span || f.at >= at || (f.datagrams && f.acked);
  });
}

LinkEstimate::Time::duration LinkEstimate::quickest_trip(Time::duration trip, Time now) {
  // A deque of rising values, each the least since.
  while (!trips_.empty() && trips_.back().second >= trip) trips_.pop_back();
  trips_.emplace_back(now, trip);
  while (now - trips_.front().first > kTripsFollowed) trips_.pop_front();
  return trips_.front().second;
}

void LinkEstimate::observe(const net::DrainReading& reading, bool busy, Time now) {
  now_ = std::max(now_, now);
  // Bytes the transport cannot send yet: the link is full. Bytes on their way (the round
  // trip's worth) say nothing of it, unless the round trip grows with them: a queue beyond
  // the host (a router's, which the host's own queue does not show).
  const bool beyond = queue_beyond_host(reading);
  if (acked_.empty() || now - acked_.back().first >= kAckedEvery) acked_.emplace_back(now, reading.acked);
  while (acked_.size() > 2 && now - acked_[1].first > kSentFollowed) acked_.pop_front();
  if (!window_) {
    window_ = Window{now, reading.acked, datagrams_sent_, busy, reading.received, beyond};
    return;
  }
  window_->busy = window_->busy && busy;
  window_->beyond = window_->beyond || beyond;
  if (now - window_->at < kSampleSpan) return;
  const Bitrate carried = Bitrate::of_bytes_in(static_cast<double>(reading.acked - window_->acked), now - window_->at);
  transport_rate_ = carried;
  inbound_rate_.reset();
  if (reading.received && window_->received)
    inbound_rate_ = Bitrate::of_bytes_in(static_cast<double>(*reading.received - std::min(*reading.received, *window_->received)),
                                         now - window_->at);
  // Datagrams took a share of the link that no reading shows: the span tells only that the
  // link carried at least what the transport did.
  const bool datagrams = datagrams_sent_ != window_->datagrams;
  // A queue beyond the host says the link may not carry more: no step up. It lowers
  // nothing: what the session carried then is its own pace, and a round trip that a lossy
  // link or a busy peer makes late would take the estimate down span by span.
  if (window_->busy && !datagrams) {
    rate_.full(carried, now);
  } else {
    rate_.carried(carried, now);
    if (!datagrams && !busy && !window_->beyond) rate_.kept_up(now, carried);
  }
  window_ = Window{now, reading.acked, datagrams_sent_, busy, reading.received, beyond};
}

bool LinkEstimate::queue_beyond_host(const net::DrainReading& r) const {
  if (r.round_trip && r.least_round_trip) return *r.round_trip - *r.least_round_trip >= kQueueBeyond;
  // Without the round trip: more on its way than a short time of the link accounts for.
  return static_cast<double>(r.in_flight) > shown().bytes_in(kInFlightMost) + static_cast<double>(kBusyQueue) * 4;
}

}  // namespace tavo::remote::server
