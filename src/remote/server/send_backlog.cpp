#include "remote/server/send_backlog.hpp"

#include <algorithm>
#include <utility>

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBusyQueue = LinkEstimate::kBusyQueue;
// Padding probes in bursts of a quarter second (a span of the transport's readings), this
// far apart.
constexpr auto kProbeBurst = 250ms;
constexpr auto kProbePause = 1500ms;
constexpr auto kProbePauseAfterRoom = 250ms;
// Padding fills at most this long a time between frames, and is never less than this.
constexpr auto kPaddingGapMost = 100ms;
constexpr double kLeastPadding = 512;

}  // namespace

void SendBacklog::sent_datagrams(std::uint64_t bytes, Time now) {
  drain_datagrams(now);
  datagrams_ += static_cast<double>(bytes);
  link_.repairs_sent(bytes, now);
}

void SendBacklog::video_sent(std::uint32_t seq, std::uint64_t bytes, Time now) {
  link_.video_sent(seq, bytes, std::nullopt, now);
  share_.video_sent(bytes, now);
}

void SendBacklog::video_sent_as_datagrams(std::uint32_t seq, std::uint64_t bytes, std::uint64_t wire, Time now) {
  drain_datagrams(now);
  datagrams_ += static_cast<double>(wire);
  link_.video_sent(seq, bytes, wire, now);
  share_.video_sent(bytes, now);
}

void SendBacklog::controller_acked(std::uint32_t seq, std::chrono::milliseconds processing, Bitrate received,
                                   Time now) {
  drain_datagrams(now);
  link_.controller_acked(seq, processing, received, now);
}

void SendBacklog::drain_datagrams(Time now) {
  if (now > datagrams_at_) datagrams_ = std::max(0.0, datagrams_ - link_.drain_rate(now).bytes_in(now - datagrams_at_));
  datagrams_at_ = std::max(datagrams_at_, now);
}

void SendBacklog::observe(const net::DrainReading& reading, Time now) {
  drain_datagrams(now);
  link_.observe(reading, reading.unsent() >= kBusyQueue, now);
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

std::uint64_t SendBacklog::probe_padding(std::uint64_t bytes, std::uint64_t waiting, Bitrate up_to, Time now) {
  const Time last = std::exchange(padded_at_, now);
  const Bitrate r = rate();
  // While an upload takes the way back the link's readings tell little (the
  // acknowledgements wait behind it), and padding would hold back the upload's own. A
  // queue beyond the host (a router's) padding would keep standing. Video that goes as
  // datagrams is not padded: nothing paces datagrams but the estimate, and a burst beyond
  // the link is dropped on the way.
  if (r >= up_to || sharing_with_bulk() || link_.uploading() || link_.video_as_datagrams() || !last_ ||
      last_->unsent() >= kBusyQueue || datagrams_ >= kBusyQueue || link_.queue_beyond_host(*last_)) {
    if (now < burst_until_) burst_until_ = now, burst_from_ = r;  // the burst ends; the next waits the long pause
    return 0;
  }
  // A burst of a span, then a pause in which what it queued anywhere drains: a short one
  // after a burst that found room (the estimate rose), a long one after one that did not.
  if (now >= burst_until_) {
    const auto pause = r > burst_from_ ? kProbePauseAfterRoom : kProbePause;
    if (now < burst_until_ + pause) return 0;
    burst_until_ = now + kProbeBurst;
    burst_from_ = r;
  }
  const double fill = r.bytes_in(std::min<Time::duration>(now - last, kPaddingGapMost)) - static_cast<double>(bytes);
  const std::uint64_t taken = ahead_of_video(waiting) + bytes;
  const std::uint64_t room = budget() > taken ? budget() - taken : 0;
  if (fill < kLeastPadding) return 0;
  return std::min(static_cast<std::uint64_t>(fill), room);
}

std::uint64_t SendBacklog::budget() const { return static_cast<std::uint64_t>(shown_rate().bytes_in(kVideoBudget)); }

void SendBacklog::wrote_bulk(std::uint64_t bytes, Time now) { share_.bulk_sent(bytes, now); }

}  // namespace tavo::remote::server
