#include "remote/server/link_rate.hpp"

#include <algorithm>

namespace tavo::remote::server {
namespace {
// Full spans followed at once; a link read every few milliseconds gives one per sample span.
constexpr std::size_t kFullKept = 64;
}  // namespace

double LinkRate::clamp(double r) const { return std::clamp(r, s_.least, s_.most); }

void LinkRate::expire(Time now) {
  while (!full_.empty() && now - full_.front().at >= s_.life) full_.pop_front();
}

void LinkRate::full(double rate, Time now) {
  expire(now);
  if (full_.size() == kFullKept) full_.pop_front();
  full_.push_back(Sample{now, clamp(rate)});
  // The link is full at this rate: what was stepped up to beyond it is taken back, and the
  // next step waits a span.
  lift_ = std::min(lift_, clamp(rate));
  carried_ = std::min(carried_, clamp(rate));
  stepped_at_ = now;
  stepped_ = true;
}

void LinkRate::queued(double rate, Time now) {
  std::erase_if(full_, [&](const Sample& f) { return f.rate > clamp(rate); });
  full(rate, now);
}

void LinkRate::carried(double rate, Time now) {
  expire(now);
  lift_ = std::max(lift_, clamp(rate));
  carried_ = std::max(carried_, clamp(rate));
}

void LinkRate::kept_up(Time now, double carried) {
  if (stepped_ && now - stepped_at_ < s_.step_every) return;
  const double r = rate(now);
  lift_ = std::max(lift_, clamp(std::min(r * s_.step, std::max(r, carried * s_.headroom))));
  stepped_at_ = now;
  stepped_ = true;
}

double LinkRate::at_least(double r, Time now) const {
  for (const Sample& f : full_)
    if (now - f.at < s_.life) r = std::max(r, f.rate);
  return r;
}

double LinkRate::rate(Time now) const { return at_least(lift_, now); }

double LinkRate::shown(Time now) const { return std::min(at_least(carried_, now), rate(now)); }

}  // namespace tavo::remote::server
