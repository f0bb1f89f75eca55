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
// Frames followed at once; older ones are given up on (a link that never drains is cut by
// the write deadline, not watched here).
constexpr std::size_t kFramesFollowed = 64;
// What the controller says it received is set against what was sent over this span before
// its word (the video's way there and the controller's own span of measure lie between).
constexpr auto kReceivedSpan = 1000ms;
constexpr auto kReceivedLag = 200ms;
constexpr auto kSentFollowed = 3s;
// The controller received less than this share of what was sent: the link dropped the rest.
constexpr double kReceivedFull = 0.8;
// What left in a span was at least this share of the estimate: the sender kept to it.
constexpr double kKeptToEstimate = 0.7;
// A held-back frame this recent counts as keeping to the estimate too.
constexpr auto kHeldBackRecent = 500ms;
// Video's and large records' shares of the link are taken over about this long.
constexpr auto kShareSpan = 1s;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void SendBacklog::wrote_frame(std::uint32_t seq, std::uint64_t bytes, Time now) {
  frame_begins(seq, bytes, now);
  written_ += bytes;
}

void SendBacklog::frame_begins(std::uint32_t seq, std::uint64_t bytes, Time now) {
  if (frames_.size() == kFramesFollowed) frames_.pop_front();
  frames_.push_back(Frame{seq, written_, bytes, now});
}

void SendBacklog::follow(Time now) {
  now_ = std::max(now_, now);
  if (!sent_.empty() && sent_.back().at == now) {
    sent_.back().video = video_sent_, sent_.back().datagrams = datagrams_sent_;
  } else {
    sent_.push_back(Sent{now, video_sent_, datagrams_sent_});
  }
  while (sent_.size() > 2 && now - sent_[1].at > kSentFollowed) sent_.pop_front();
}

void SendBacklog::sent_datagrams(std::uint64_t bytes, Time now) {
  drain_datagrams(now);
  datagrams_sent_ += bytes;
  datagrams_ += static_cast<double>(bytes);
  follow(now);
}

void SendBacklog::video_sent(std::uint64_t bytes, Time now) {
  video_sent_ += bytes;
  follow(now);
  decay_shares(now);
  shared_video_ += static_cast<double>(bytes);
}

std::pair<std::uint64_t, std::uint64_t> SendBacklog::sent_between(Time from, Time to) const {
  // The counts as of a moment: those of the last entry at or before it.
  const auto at = [&](Time t) -> std::pair<std::uint64_t, std::uint64_t> {
    std::pair<std::uint64_t, std::uint64_t> v{0, 0};
    for (const Sent& s : sent_) {
      if (s.at > t) break;
      v = {s.video, s.datagrams};
    }
    return v;
  };
  const auto a = at(from), b = at(to);
  return {b.first - a.first, b.second - a.second};
}

void SendBacklog::controller_received(double received, Time now) {
  now_ = std::max(now_, now);
  drain_datagrams(now);
  const auto [video, datagrams] = sent_between(now - kReceivedLag - kReceivedSpan, now - kReceivedLag);
  const double span = seconds(kReceivedSpan);
  const double sent = static_cast<double>(video) / span;
  // What the link carried besides the video itself: the datagrams' own bytes (headers,
  // parity) in proportion, and the transport.
  const double wire = video == 0 ? 1.0 : std::max(1.0, static_cast<double>(datagrams) / static_cast<double>(video));
  const double carried = received * wire + transport_rate_;
  // Only where the datagrams carried the video is their loss the link's word.
  if (sent > 0 && received < kReceivedFull * sent && datagrams * 2 >= video) {
    rate_.full(std::max(carried, 0.5 * rate_.rate(now)), now);
    return;
  }
  rate_.carried(carried, now);
  const bool held = held_back_at_ && now - *held_back_at_ < kHeldBackRecent;
  if (sent > 0 && (sent * wire + transport_rate_ >= kKeptToEstimate * rate_.rate(now) || held)) rate_.kept_up(now);
}

void SendBacklog::drain_datagrams(Time now) {
  now_ = std::max(now_, now);
  if (now > datagrams_at_) datagrams_ = std::max(0.0, datagrams_ - rate_.rate(now) * seconds(now - datagrams_at_));
  datagrams_at_ = std::max(datagrams_at_, now);
}

std::vector<SendBacklog::Drained> SendBacklog::observe(const net::DrainReading& reading, Time now) {
  note(reading, now);
  return std::exchange(drained_, {});
}

void SendBacklog::note(const net::DrainReading& reading, Time now) {
  // Our bytes the peer has acknowledged: all we wrote but what the transport still holds.
  const std::uint64_t passed = written_ - std::min(reading.queued, written_);
  while (!frames_.empty() && frames_.front().start <= passed) {
    const Frame& f = frames_.front();
    drained_.push_back(Drained{f.seq, f.bytes, now - f.written_at});
    frames_.pop_front();
  }

  drain_datagrams(now);
  const bool busy = reading.queued >= kBusyQueue;
  if (!window_) {
    window_ = Window{now, reading.acked, datagrams_sent_, busy};
  } else {
    window_->busy = window_->busy && busy;
    if (now - window_->at >= kSampleSpan) {
      const double carried = static_cast<double>(reading.acked - window_->acked) / seconds(now - window_->at);
      transport_rate_ = carried;
      // Datagrams took a share of the link that no reading shows: the span tells only that
      // the link carried at least what the transport did.
      const bool datagrams = datagrams_sent_ != window_->datagrams;
      if (window_->busy && !datagrams) {
        rate_.full(carried, now);
      } else {
        rate_.carried(carried, now);
        const bool held = held_back_at_ && now - *held_back_at_ < kHeldBackRecent;
        if (!datagrams && !busy && (carried >= kKeptToEstimate * rate_.rate(now) || held)) rate_.kept_up(now);
      }
      window_ = Window{now, reading.acked, datagrams_sent_, busy};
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
  if (video_first()) waiting = 0;
  return queued() + held_ + waiting + video_waiting_;
}

bool SendBacklog::video_may_go(std::uint64_t waiting) const { return ahead_of_video(waiting) <= budget(); }

bool SendBacklog::video_may_take(std::uint64_t waiting, std::uint64_t bytes) const {
  const std::uint64_t ahead = ahead_of_video(waiting);
  return ahead + bytes <= budget() || ahead <= kBusyQueue;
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
