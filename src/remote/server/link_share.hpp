#pragma once
// How a host session's link is shared between live video and large control records (a
// transfer's chunks) while both wait: video goes first while it has had less than its share
// of what the two sent lately, so the picture keeps coming during a download and the
// download takes the rest. What each sent decays over about a second.
//
// A value type: time is passed in, nothing is locked.

#include <chrono>
#include <cmath>
#include <cstdint>

namespace tavo::remote::server {

class LinkShare {
 public:
  using Time = std::chrono::steady_clock::time_point;

  /// Video's share of the link while a large control record waits beside it: enough for
  /// pictures of a screen that changes much to keep coming, the rest the transfer's. A
  /// download's chunks carry the file in base64, four bytes on the wire for three of it:
  /// at this share the file still comes at half the link.
  static constexpr double kVideoShare = 0.3;

  void video_sent(std::uint64_t bytes, Time now) {
    decay(now);
    video_ += static_cast<double>(bytes);
  }
  void bulk_sent(std::uint64_t bytes, Time now) {
    decay(now);
    bulk_ += static_cast<double>(bytes);
  }
  /// Whether a video frame goes before a large control record now: video had less than its
  /// share of what the two sent lately. Both decay alike: their ratio is that of the last
  /// update.
  bool video_first() const { return bulk_ > 0 && video_ < kVideoShare * (video_ + bulk_); }
  /// Whether large control records took a good part of what left lately.
  bool sharing_with_bulk() const { return bulk_ > 0.2 * (video_ + bulk_); }

 private:
  static constexpr std::chrono::duration<double> kSpan{1.0};

  void decay(Time now) {
    if (now <= at_) return;
    const double keep = std::exp(-std::chrono::duration<double>(now - at_) / kSpan);
    video_ *= keep;
    bulk_ *= keep;
    at_ = now;
  }

  double video_ = 0, bulk_ = 0;  // bytes sent lately, decaying, as of `at_`
  Time at_{};
};

}  // namespace tavo::remote::server
