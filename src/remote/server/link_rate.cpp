#include "remote/server/link_rate.hpp"

#include <algorithm>

namespace tavo::remote::server {
namespace {
// Full spans followed at once; a link read every few milliseconds gives one per sample span.
constexpr std::size_t kFullKept = 64;
}  // namespace

Bitrate LinkRate::clamp(Bitrate r) const { return std::clamp(r, s_.least, s_.most); }

void LinkRate::expire(Time now) {
  while (!full_.empty() && now - full_.front().at >= s_.life) full_.pop_front();
}

void LinkRate::full(Bitrate rate, Time now) {
  expire(now);
  if (full_.size() == kFullKept) full_.pop_front();
  full_.push_back(Sample{now, clamp(rate)});
  // The link is full at this rate: what was stepped up to beyond it is taken back, and the
  // next step waits a span.
  lift_ = min(lift_, clamp(rate));
  carried_ = min(carried_, clamp(rate));
  stepped_at_ = now;
  stepped_ = true;
}

void LinkRate::queued(Bitrate rate, Time now) {
  std::erase_if(full_, [&](const Sample& f) { return f.rate > clamp(rate); });
  full(rate, now);
}

void LinkRate::carried(Bitrate rate, Time now) {
  expire(now);
  lift_ = max(lift_, clamp(rate));
  carried_ = max(carried_, clamp(rate));
}

void LinkRate::kept_up(Time now, Bitrate carried) {
  if (stepped_ && now - stepped_at_ < s_.step_every) return;
  const Bitrate r = rate(now);
  const Bitrate to = clamp(min(r.scaled(s_.step), max(r, carried.scaled(s_.headroom))));
  // A span that carried too little to step on leaves the next span's step as it was.
  if (to <= r) return;
  lift_ = max(lift_, to);
  stepped_at_ = now;
  stepped_ = true;
}

Bitrate LinkRate::at_least(Bitrate r, Time now) const {
  for (const Sample& f : full_)
    if (now - f.at < s_.life) r = max(r, f.rate);
  return r;
}

Bitrate LinkRate::rate(Time now) const { return at_least(lift_, now); }

Bitrate LinkRate::shown(Time now) const { return min(at_least(carried_, now), rate(now)); }

}  // namespace tavo::remote::server
