#pragma once
// What a host session's link carries, from what the session saw it carry: readings of the connection's drain, and what the controller says it received of
// the video sent as datagrams beside it.
//
// A span in which the link stayed full (its queue never ran short, or the controller
// received less than was sent) tells what it can carry now; such a sample counts for a few
// seconds and then ages out, so a link that was slow for a while (acknowledgements waiting
// behind an upload the other way) is not taken to stay slow. A span in which the link
// carried something with room to spare tells it carries at least that. And while the link
// shows no queue, the estimate rises by a step (at most one a span), as congestion control
// probes upward, whether or not the sender filled it: a sender that keeps below the estimate
// (video whose bitrate keeps to a share of it) would otherwise never let it rise. A step
// goes no higher than a little more than the link carried in the span: a queue beyond the
// host (a shaper's, a router's) hides from the host's readings for a while, and steps
// taken on the sender's wish alone would lift the estimate to several times the link
// before it showed. A later full span takes it back down to what the link showed. A queue
// that builds on the link brings the estimate down to what it carries at once, whatever
// the spans said. Before the link has shown anything the estimate is a start rate that
// even a slow link carries.
//
// What the link has shown (the most it carried, brought down as the estimate is by spans
// that found it full) is kept apart from the estimate: it is what a burst may be sized
// from, since the estimate may stand a step above the link.
//
// A value type: time is passed in, nothing is locked.

#include <chrono>
#include <deque>

#include "base/bitrate.hpp"

namespace tavo::remote::server {

class LinkRate {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Settings {
    Bitrate start{500'000};
    Bitrate least{32'000};           // the estimate never falls below this...
    Bitrate most{1'000'000'000};     // ...nor rises above this
    std::chrono::milliseconds life{3000};
    std::chrono::milliseconds step_every{200};
    double step = 1.5;
    double headroom = 1.5;  // a step rises to at most this times what the link carried
  };

  LinkRate() : LinkRate(Settings{}) {}
  explicit LinkRate(Settings settings) : s_(settings), lift_(settings.start), carried_(settings.start) {}

  /// The link stayed full over a span ending at `now` and carried `rate` in it.
  void full(Bitrate rate, Time now);
  /// What was sent met a queue that built on the link, which carried `rate` meanwhile:
  /// that is what it carries now. Full spans above it are let go, and so is what was
  /// stepped up to; the next step waits a span.
  void queued(Bitrate rate, Time now);
  /// The link carried `rate` over a span ending at `now`, with room to spare.
  void carried(Bitrate rate, Time now);
  /// The link showed no queue over a span ending at `now` in which it carried `carried`:
  /// one step up, to at most `headroom` times that, unless one was taken less than a span
  /// ago (a span that carried too little to rise on takes none). Never lowers the estimate.
  void kept_up(Time now, Bitrate carried);

  /// The estimate at `now`.
  Bitrate rate(Time now) const;
  /// What the link has shown it carries: the estimate without the steps up that no span
  /// has borne out yet; the start rate before it carried anything.
  Bitrate shown(Time now) const;

 private:
  struct Sample {
    Time at;
    Bitrate rate;
  };
  void expire(Time now);
  Bitrate clamp(Bitrate r) const;
  /// `r`, or the highest live full span at `now` where that is more.
  Bitrate at_least(Bitrate r, Time now) const;

  Settings s_;
  std::deque<Sample> full_;  // the live full spans, oldest first
  Bitrate lift_;             // what spans with room to spare and steps up have shown
  Bitrate carried_;          // the same without the steps
  Time stepped_at_{};
  bool stepped_ = false;
};

}  // namespace tavo::remote::server
