#include "remote/video/picture_rate.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;

// A rate factor six higher takes about half the bits.
constexpr double kFactorPerHalving = 6;
// The budget holds at most this much of the bitrate (or a little more than a picture takes).
constexpr auto kBudgetMost = 250ms;
// Bits to spare: the pictures offered would take less than this share of the bitrate.
constexpr double kSpare = 0.6;
constexpr double kNearlyAll = 0.9;
constexpr double kSmooth = 0.3;
// The encoder's buffer coded a picture this much coarser than asked.
constexpr double kForcedCoarser = 6;

}  // namespace

void PictureRate::start_at(double guess) { rf_ = std::clamp(guess, s_.sharpest, s_.readable); }

std::size_t PictureRate::count_since(const std::deque<Time>& q, Time from) const {
  return static_cast<std::size_t>(std::count_if(q.begin(), q.end(), [&](Time t) { return t > from; }));
}

double PictureRate::offered_fps(Time now) const { return static_cast<double>(count_since(offers_, now - 1s)); }
double PictureRate::coded_fps(Time now) const { return static_cast<double>(count_since(codes_, now - 1s)); }

bool PictureRate::offer(Time at, bool keyframe) {
  if (last_offer_ && at > *last_offer_) {
    const double most = std::max(target_.bits_in(kBudgetMost), 1.2 * last_bits_);
    budget_bits_ = std::min(budget_bits_ + target_.bits_in(at - *last_offer_), most);
  }
  last_offer_ = at;
  offers_.push_back(at);
  while (!offers_.empty() && at - offers_.front() > 1s) offers_.pop_front();
  step(at);
  const auto floor_interval = std::chrono::duration<double>(1.0 / s_.floor_fps);
  return keyframe || !last_coded_ || budget_bits_ >= last_bits_ || at - *last_coded_ >= floor_interval;
}

void PictureRate::coded(std::size_t bytes, Time at, bool keyframe, double coded_at) {
  const double bits = static_cast<double>(bytes) * 8;
  // Only a picture the budget had paid for tells of the rate factor: one the floor let go
  // while a key frame's bits were still owed was coarse for the key frame's sake.
  const bool paid = budget_bits_ >= bits;
  budget_bits_ -= bits;
  if (!keyframe && paid && coded_at > rf_ + kForcedCoarser) rf_ = std::min(s_.coarsest, coded_at - kForcedCoarser / 2);
  if (!keyframe) last_bits_ = last_bits_ > 0 ? kSmooth * bits + (1 - kSmooth) * last_bits_ : bits;
  last_coded_ = at;
  codes_.push_back(at);
  while (!codes_.empty() && at - codes_.front() > 1s) codes_.pop_front();
}

void PictureRate::step(Time now) {
  if (!last_coded_ || target_.bps <= 0 || last_bits_ <= 0) return;
  if (last_step_ && now - *last_step_ < s_.step_every) return;
  last_step_ = now;
  // How many pictures a second the bitrate pays for at the present quality, against how
  // many come.
  const double affordable = static_cast<double>(target_.bps) / last_bits_;
  const double offered = offered_fps(now);
  const double aim = std::min(s_.aim_fps, kNearlyAll * offered);
  const double floor = std::min(s_.floor_fps, kNearlyAll * offered);
  const double most = affordable < floor ? s_.coarsest : s_.readable;
  if (affordable < aim && rf_ < most) {
    rf_ = std::min(most, rf_ + std::clamp(kFactorPerHalving * std::log2(aim / affordable), 1.0, kFactorPerHalving));
  } else if (affordable * kSpare > offered && rf_ > s_.sharpest) {
    // Sharper by as much as the bits to spare allow, a step at a time.
    rf_ = std::max(s_.sharpest,
                   rf_ - std::clamp(kFactorPerHalving * std::log2(affordable * kSpare / offered) / 2, 1.0, kFactorPerHalving));
  } else if (rf_ > s_.readable && affordable > s_.floor_fps * 1.5) {
    // Past the readable factor only while the floor needs it.
    rf_ = std::max(s_.readable, rf_ - 1);
  }
}

}  // namespace tavo::remote::video
