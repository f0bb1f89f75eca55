#include "remote/server/send_backlog.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;

// A reading of the transport's rate spans at least this long, so that it measures the
// link rather than the moment.
constexpr auto kSampleSpan = 250ms;
// A queue this small may be the session's own pace rather than the link's: not busy.
constexpr std::uint64_t kBusyQueue = 4096;
// Frames followed at once for the controller's acknowledgements.
constexpr std::size_t kFramesFollowed = 64;
// What the controller says it received is set against what was sent over this span before
// its word (the video's way there and the controller's own span of measure lie between).
constexpr auto kReceivedSpan = 1000ms;
constexpr auto kReceivedLag = 200ms;
constexpr auto kSentFollowed = 3s;
// A datagram frame's trip this much beyond the quickest of the last few seconds met a
// queue on the way: the link is full, once two frames in a row have shown it. One this
// short met none.
constexpr auto kQueueFull = 100ms;
constexpr auto kQueueCalm = 40ms;
constexpr int kQueuedAcks = 2;
// A frame that met no queue tells the link carried what left over this span before it.
constexpr auto kCalmSpan = 250ms;
// The controller sends at least this much a second (bytes) while something besides its
// acknowledgements and input takes the way back (an upload): below it, a datagram frame's
// late word is the link's queue.
constexpr double kWayBackBusy = 16'000;
// What the controller received falls short of what was sent below this share.
constexpr double kReceivedShort = 0.8;
constexpr auto kTripsFollowed = 10s;
// Padding probes in bursts of a sample span this far apart, while the bytes on their way
// stay within this long a time of the link.
constexpr auto kProbePause = 1500ms;
constexpr auto kProbePauseAfterRoom = 250ms;
// A round trip this much above the least is a queue beyond the host; without the round
// trip, bytes on their way beyond this long a time of the link are.
constexpr auto kQueueBeyond = 60ms;
constexpr auto kInFlightMost = 150ms;
// Padding fills at most this long a time between frames, and is never less than this.
constexpr auto kPaddingGapMost = 100ms;
constexpr double kLeastPadding = 512;
// Video's and large records' shares of the link are taken over about this long.
constexpr auto kShareSpan = 1s;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void SendBacklog::follow(Time now) {
  now_ = std::max(now_, now);
  if (!sent_.empty() && sent_.back().at == now) {
    sent_.back() = Sent{now, video_sent_, datagrams_sent_, datagram_video_sent_, datagram_video_wire_};
  } else {
    sent_.push_back(Sent{now, video_sent_, datagrams_sent_, datagram_video_sent_, datagram_video_wire_});
  }
  while (sent_.size() > 2 && now - sent_[1].at > kSentFollowed) sent_.pop_front();
}

void SendBacklog::sent_datagrams(std::uint64_t bytes, Time now) {
  drain_datagrams(now);
  datagrams_sent_ += bytes;
  datagrams_ += static_cast<double>(bytes);
  follow(now);
}

void SendBacklog::video_sent_as_datagrams(std::uint32_t seq, std::uint64_t bytes, std::uint64_t wire, Time now) {
  drain_datagrams(now);
  datagrams_sent_ += wire;
  datagrams_ += static_cast<double>(wire);
  datagram_video_sent_ += bytes;
  datagram_video_wire_ += std::max(wire, bytes);
  video_left(seq, bytes, true, now);
}

void SendBacklog::video_left(std::uint32_t seq, std::uint64_t bytes, bool as_datagrams, Time now) {
  if (sent_frames_.size() == kFramesFollowed) sent_frames_.pop_front();
  sent_frames_.push_back(SentFrame{seq, now, bytes, as_datagrams});
  video_sent_ += bytes;
  follow(now);
  decay_shares(now);
  shared_video_ += static_cast<double>(bytes);
}

SendBacklog::SentSpan SendBacklog::sent_between(Time from, Time to) const {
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

void SendBacklog::controller_acked(std::uint32_t seq, std::chrono::milliseconds processing, double received, Time now) {
  now_ = std::max(now_, now);
  drain_datagrams(now);
  const SentSpan span = sent_between(now - kReceivedLag - kReceivedSpan, now - kReceivedLag);
  const double sent = static_cast<double>(span.video) / seconds(kReceivedSpan);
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
  const double carried = received * as_datagrams * wire + transport_rate_;
  // An upload takes the way back; where the transport does not tell, it may.
  const bool uploading = inbound_rate_ && *inbound_rate_ >= kWayBackBusy;
  const bool way_back_busy = !inbound_rate_ || uploading;

  const auto frame = std::find_if(sent_frames_.begin(), sent_frames_.end(), [&](const SentFrame& f) { return f.seq == seq; });
  if (frame == sent_frames_.end() || !frame->datagrams) {
    // The connection's own readings measure the link where it carried the frame.
    if (received > 0) rate_.carried(carried, now);
    return;
  }
  // The frame's trip beyond the quickest of late, less its own time on the link at the
  // estimate: the queue it met on the way (or the controller's acknowledgement met on the
  // way back).
  const auto trip = now - frame->at - processing;
  const auto queue = trip - quickest_trip(trip, now) -
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(frame->bytes) / rate_.rate(now)));
  const bool after_cut = frame->at >= cut_at_;
  if (queue >= kQueueFull) {
    // A queue builds: the link is full at about what the controller received and the
    // connection carried. Unless the controller received what was sent in the second
    // before the frame while the connection carried less than the video, and the
    // controller sends more than its word and input: that is the way back's queue
    // (acknowledgements behind an upload), not the link's. Once a frame sent
    // after the cut has shown it too; the frames before it met the old queue.
    const double sent_before =
        static_cast<double>(sent_between(frame->at - kReceivedSpan, frame->at).video) / seconds(kReceivedSpan);
    // The way back can hold acknowledgements only while something else takes it.
    const bool way_back = way_back_busy && received > 0 && received >= kReceivedShort * sent_before &&
                          transport_rate_ < sent_before;
    if (after_cut && !way_back && ++queued_acks_ >= kQueuedAcks) {
      rate_.queued(std::max(carried, 0.5 * rate_.rate(now)), now);
      cut_at_ = now;
      queued_acks_ = 0;
    }
    return;
  }
  queued_acks_ = 0;
  if (received > 0) rate_.carried(carried, now);
  // No queue on the way: the link may carry more, however little was sent (the video's
  // bitrate keeps to a share of the estimate), a step beyond what it carried. Where the
  // controller received what was sent in the second it measured, the frame, which met no
  // queue after what left in the span before it, says the link carried that too: the
  // controller's measure, of a second that ended a while ago, tells of it only later.
  // While an upload takes the way back a step is not taken at all: a queue the video then
  // built on the link would read as the way back's, and the step would never be taken back.
  if (queue < kQueueCalm && after_cut && sent > 0 && !uploading) {
    const double lately =
        static_cast<double>(sent_between(frame->at - kCalmSpan, frame->at).datagram_video_wire) / seconds(kCalmSpan);
    rate_.kept_up(now, received >= kReceivedShort * sent ? std::max(carried, lately + transport_rate_) : carried);
  }
}

SendBacklog::Time::duration SendBacklog::quickest_trip(Time::duration trip, Time now) {
  // The least trip of the last few seconds: a deque of rising values, each the least since.
  while (!trips_.empty() && trips_.back().second >= trip) trips_.pop_back();
  trips_.emplace_back(now, trip);
  while (now - trips_.front().first > kTripsFollowed) trips_.pop_front();
  return trips_.front().second;
}

void SendBacklog::drain_datagrams(Time now) {
  now_ = std::max(now_, now);
  if (now > datagrams_at_) datagrams_ = std::max(0.0, datagrams_ - rate_.rate(now) * seconds(now - datagrams_at_));
  datagrams_at_ = std::max(datagrams_at_, now);
}

void SendBacklog::observe(const net::DrainReading& reading, Time now) {
  drain_datagrams(now);
  // Bytes the transport cannot send yet: the link is full. Bytes on their way (the round
  // trip's worth) say nothing of it, unless the round trip grows with them: a queue beyond
  // the host (a router's, which the host's own queue does not show).
  const bool busy = reading.unsent() >= kBusyQueue;
  const bool beyond = queue_beyond_host(reading);
  if (!window_) {
    window_ = Window{now, reading.acked, datagrams_sent_, busy, reading.received, beyond};
  } else {
    window_->busy = window_->busy && busy;
    window_->beyond = window_->beyond || beyond;
    if (now - window_->at >= kSampleSpan) {
      const double carried = static_cast<double>(reading.acked - window_->acked) / seconds(now - window_->at);
      transport_rate_ = carried;
      inbound_rate_.reset();
      if (reading.received && window_->received)
        inbound_rate_ = static_cast<double>(*reading.received - std::min(*reading.received, *window_->received)) /
                        seconds(now - window_->at);
      // Datagrams took a share of the link that no reading shows: the span tells only that
      // the link carried at least what the transport did.
      const bool datagrams = datagrams_sent_ != window_->datagrams;
      // A queue beyond the host says the link may not carry more: no step up. It lowers
      // nothing: what the session carried then is its own pace, and a round trip that a
      // lossy link or a busy peer makes late would take the estimate down span by span.
      if (window_->busy && !datagrams) {
        rate_.full(carried, now);
      } else {
        rate_.carried(carried, now);
        if (!datagrams && !busy && !window_->beyond) rate_.kept_up(now, carried);
      }
      window_ = Window{now, reading.acked, datagrams_sent_, busy, reading.received, beyond};
    }
  }
  last_ = reading;
  written_at_last_ = written_;
}

std::uint64_t SendBacklog::queued() const {
  const auto datagrams = static_cast<std::uint64_t>(datagrams_);
  if (!last_) return written_ + datagrams;
  return last_->queued + (written_ - written_at_last_) + datagrams;
}

std::uint64_t SendBacklog::ahead_of_video(std::uint64_t waiting) const {
  // While video's turn comes before a large record, what waits for the writer goes after it.
  // The frame waits for the rest of a record being handed over (a transfer's chunk, sized
  // to a small part of a second of the link) and goes before the next: counting that rest
  // too would hold video back for as long as a transfer keeps the writer busy.
  if (video_first()) return queued() + video_waiting_;
  return queued() + held_ + waiting + video_waiting_;
}

bool SendBacklog::video_may_go(std::uint64_t waiting) const { return ahead_of_video(waiting) <= budget(); }

bool SendBacklog::video_may_take(std::uint64_t waiting, std::uint64_t bytes) const {
  const std::uint64_t ahead = ahead_of_video(waiting);
  return ahead + bytes <= budget() || ahead <= kBusyQueue;
}

std::uint64_t SendBacklog::waiting_in_host() const {
  const std::uint64_t unsent = last_ ? last_->unsent() + (written_ - written_at_last_) : written_;
  return unsent + held_ + video_waiting_;
}

bool SendBacklog::queue_beyond_host(const net::DrainReading& r) const {
  if (r.round_trip && r.least_round_trip) return *r.round_trip - *r.least_round_trip >= kQueueBeyond;
  // Without the round trip: more on its way than a short time of the link accounts for.
  return static_cast<double>(r.in_flight) > shown_rate() * seconds(kInFlightMost) + static_cast<double>(kBusyQueue) * 4;
}

std::uint64_t SendBacklog::probe_padding(std::uint64_t bytes, std::uint64_t waiting, video::Bitrate up_to, Time now) {
  const Time last = std::exchange(padded_at_, now);
  const double r = rate();
  // While an upload takes the way back the link's readings tell little (the
  // acknowledgements wait behind it), and padding would hold back the upload's own.
  const bool uploading = inbound_rate_ && *inbound_rate_ >= kWayBackBusy;
  // A queue beyond the host (a router's), which padding would keep standing.
  const bool queue_beyond = last_ && queue_beyond_host(*last_);
  // Video that goes as datagrams is not padded: nothing paces datagrams but the estimate,
  // and a burst beyond the link is dropped on the way.
  const bool as_datagrams = !sent_frames_.empty() && sent_frames_.back().datagrams;
  if (r * 8 >= static_cast<double>(up_to.bps) || sharing_with_bulk() || uploading || as_datagrams || !last_ ||
      last_->unsent() >= kBusyQueue || datagrams_ >= kBusyQueue || queue_beyond) {
    if (now < burst_until_) burst_until_ = now, burst_from_ = r;  // the burst ends; the next waits the long pause
    return 0;
  }
  // A burst of a span, then a pause in which what it queued anywhere drains: a short one
  // after a burst that found room (the estimate rose), a long one after one that did not.
  if (now >= burst_until_) {
    const auto pause = r > burst_from_ ? kProbePauseAfterRoom : kProbePause;
    if (now < burst_until_ + pause) return 0;
    burst_until_ = now + kSampleSpan;
    burst_from_ = r;
  }
  const double fill = r * std::min(seconds(now - last), seconds(kPaddingGapMost)) - static_cast<double>(bytes);
  const std::uint64_t taken = ahead_of_video(waiting) + bytes;
  const std::uint64_t room = budget() > taken ? budget() - taken : 0;
  if (fill < kLeastPadding) return 0;
  return std::min(static_cast<std::uint64_t>(fill), room);
}

std::uint64_t SendBacklog::budget() const { return static_cast<std::uint64_t>(rate() * seconds(kVideoBudget)); }

void SendBacklog::decay_shares(Time now) {
  if (now > shared_at_) {
    const double keep = std::exp(-seconds(now - shared_at_) / seconds(kShareSpan));
    shared_video_ *= keep;
    shared_bulk_ *= keep;
    shared_at_ = now;
  }
}

void SendBacklog::wrote_bulk(std::uint64_t bytes, Time now) {
  decay_shares(now);
  shared_bulk_ += static_cast<double>(bytes);
}

bool SendBacklog::video_first() const {
  // Both shares decay alike: their ratio is that of the last update.
  const double all = shared_video_ + shared_bulk_;
  return shared_bulk_ > 0 && shared_video_ < kVideoShare * all;
}

}  // namespace tavo::remote::server
