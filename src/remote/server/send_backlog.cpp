#include "remote/server/send_backlog.hpp"

#include <algorithm>
#include <utility>

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;

// A rate sample spans at least this long while the queue stays busy, so that it measures
// the link rather than the moment.
constexpr auto kSampleSpan = 250ms;
// A queue this small may be the session's own pace rather than the link's: no sample.
constexpr std::uint64_t kBusyQueue = 4096;
// The rate is the best of the latest samples: a burst that found the queue short of
// bytes for a moment does not make the link look slower than it is.
constexpr std::size_t kSamplesKept = 3;
// Frames followed at once; older ones are given up on (a link that never drains is cut by
// the write deadline, not watched here).
constexpr std::size_t kFramesFollowed = 64;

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

void SendBacklog::sent_datagrams(std::uint64_t bytes, Time now) {
  datagrams_sent_ += bytes;
  if (!rate_) return;  // a link of unknown rate: datagrams go as they did
  drain_datagrams(now);
  datagrams_ += static_cast<double>(bytes);
}

void SendBacklog::drain_datagrams(Time now) {
  if (rate_ && now > datagrams_at_) datagrams_ = std::max(0.0, datagrams_ - *rate_ * seconds(now - datagrams_at_));
  datagrams_at_ = now;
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
  if (reading.queued >= kBusyQueue && last_ && last_->queued >= kBusyQueue) {
    // A window in which datagrams took a share of the link, which no reading shows, starts
    // again: what the transport drained meanwhile tells too little of the link.
    if (!window_ || datagrams_sent_ != window_->datagrams) {
      window_ = Window{now, reading.acked, datagrams_sent_};
    } else if (now - window_->at >= kSampleSpan) {
      const double sample = static_cast<double>(reading.acked - window_->acked) / seconds(now - window_->at);
      if (samples_.size() == kSamplesKept) samples_.pop_front();
      samples_.push_back(sample);
      rate_ = *std::max_element(samples_.begin(), samples_.end());
      window_ = Window{now, reading.acked, datagrams_sent_};
    }
  } else {
    window_.reset();  // the queue ran short: what drained since says nothing of the link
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
  return queued() + held_ + waiting + video_waiting_;
}

bool SendBacklog::video_may_go(std::uint64_t waiting) const { return ahead_of_video(waiting) <= budget(); }

bool SendBacklog::video_may_take(std::uint64_t waiting, std::uint64_t bytes) const {
  const std::uint64_t ahead = ahead_of_video(waiting);
  return ahead + bytes <= budget() || ahead <= kBusyQueue;
}

std::uint64_t SendBacklog::budget() const {
  if (!rate_) return kUnknownRateBudget;
  return static_cast<std::uint64_t>(*rate_ * seconds(kVideoBudget));
}

}  // namespace tavo::remote::server
