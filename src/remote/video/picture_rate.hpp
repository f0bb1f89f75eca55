#pragma once
// How an encoder spends its bitrate on the pictures that reach it, at whatever rate the
// capture and the link bring them: which pictures it codes and at what quality.
//
// The bitrate is paid into a budget as time passes between pictures (the time they really
// came, not a frame rate the viewer wished for); a picture is coded once the budget holds
// what the last ones took, so on a link that cannot carry every picture the encoder codes
// fewer of them, each at the quality the rate factor sets, instead of every one at a
// quality too coarse to read. The rate factor follows the pictures coded: coarser (a step
// each quarter second) while they come slower than the aim (15 a second, or nearly every
// picture offered where fewer are offered), up to a factor at which text still reads;
// beyond it (to a factor short of the coarsest, which codes a changing screen as skipped
// blocks) only while they come slower than the floor (5 a second), so that a screen that
// changes never stands still; sharper while every picture offered is coded and they take
// well under the bitrate. A picture waits no longer than the floor's interval whatever the
// budget says, and a key frame never waits.
//
// A value type on the pictures' own times: nothing is read from a clock, nothing locked.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/bitrate.hpp"

namespace tavo::remote::video {

class PictureRate {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Settings {
    double aim_fps = 15;
    double floor_fps = 5;
    double sharpest = 18;  // the rate factor at which text is sharp
    double readable = 34;  // the coarsest at which text still reads
    double coarsest = 42;  // and past it only this far: coarser, x264 codes a changing screen as skipped blocks
    std::chrono::milliseconds step_every{250};
  };

  PictureRate() : PictureRate(Settings{}) {}
  explicit PictureRate(Settings s) : s_(s) {}

  /// The bitrate to spend; the budget keeps what it has.
  void set_target(Bitrate target) { target_ = target; }
  /// Starts from the rate factor a picture's bits per pixel suggest (`guess`), within the
  /// sharpest and the readable one.
  void start_at(double guess);
  /// A picture reached the encoder at `at`: whether to code it now (a key frame always).
  bool offer(Time at, bool keyframe);
  /// The picture just offered and coded took `bytes` at rate factor `coded_at` (the
  /// encoder's buffer may have had it coarser than asked). A key frame's, which says little
  /// of what the next pictures take, is charged but not learnt from. A picture the budget
  /// had paid for that the buffer still had to code far coarser than asked says the rate
  /// factor is too sharp for the bitrate: it is taken most of the way there at once, instead
  /// of a step a quarter second.
  void coded(std::size_t bytes, Time at, bool keyframe, double coded_at);

  /// The rate factor to code the next picture at.
  double rate_factor() const { return rf_; }
  /// How often pictures were offered over the last second.
  double offered_fps(Time now) const;
  /// How often pictures were coded over the last second.
  double coded_fps(Time now) const;

 private:
  void step(Time now);
  std::size_t count_since(const std::deque<Time>& q, Time from) const;

  Settings s_;
  Bitrate target_{1'000'000};
  double rf_ = 23;
  double budget_bits_ = 0;
  double last_bits_ = 0;  // what the pictures coded lately took, smoothed
  std::optional<Time> last_offer_, last_coded_, last_step_;
  std::deque<Time> offers_, codes_;  // the last second's
};

}  // namespace tavo::remote::video
