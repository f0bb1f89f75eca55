#include "remote/video/picture_rate.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::video {
namespace {

using namespace std::chrono_literals;
using Time = PictureRate::Time;

const Time kStart = Time{} + 1h;

// Pictures offered 30 a second for `seconds`, each coded taking `bits_at(rf)` bits: what
// the rate control coded, and the rate factor it ended at.
struct Outcome {
  double coded_fps = 0;  // over the last second
  double rf = 0;
  std::chrono::milliseconds longest_wait{0};
};
Outcome offer_for(PictureRate& r, double seconds, double (*bits_at)(double rf)) {
  Outcome out;
  Time last_coded = kStart;
  Time t = kStart;
  for (int i = 0; i < static_cast<int>(seconds * 30); ++i, t += 33ms) {
    if (!r.offer(t, i == 0)) continue;
    out.longest_wait = std::max(out.longest_wait, std::chrono::duration_cast<std::chrono::milliseconds>(t - last_coded));
    last_coded = t;
    r.coded(static_cast<std::size_t>(bits_at(r.rate_factor()) / 8), t, i == 0, r.rate_factor());
  }
  out.coded_fps = r.coded_fps(t);
  out.rf = r.rate_factor();
  return out;
}

// A picture six factors coarser takes half the bits, as x264's do.
double light(double rf) { return 20'000 * std::exp2((23 - rf) / 6); }     // 20 kbit at 23
double heavy(double rf) { return 400'000 * std::exp2((23 - rf) / 6); }    // 400 kbit at 23
double hopeless(double rf) { return 4'000'000 * std::exp2((23 - rf) / 6); }

TEST(PictureRate, SpendsTheBitrateOnAsManyPicturesAsComeThenOnFewerThatStillRead) {
  struct Case {
    const char* what;
    double (*bits)(double);
    double mbit;
    double least_fps, most_fps;
    double least_rf, most_rf;
  };
  const PictureRate::Settings s;
  const Case kCases[] = {
      // Bits to spare: every picture, sharp.
      {"light on 10 Mbit/s", light, 10, 29, 31, s.sharpest, s.sharpest},
      // The aim's pictures at a coarser factor than the sharpest.
      {"heavy on 2 Mbit/s", heavy, 2, s.aim_fps, 31, 24, s.readable},
      // Fewer than the aim, at the readable factor; and never fewer than the floor.
      {"heavy on 1 Mbit/s", heavy, 1, s.floor_fps, s.aim_fps, s.readable, s.readable},
      // Past the readable factor only for the floor.
      {"hopeless on 0.5 Mbit/s", hopeless, 0.5, s.floor_fps - 1, s.aim_fps, s.readable + 1, s.coarsest},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    PictureRate r;
    r.set_target(Bitrate{static_cast<std::int64_t>(c.mbit * 1e6)});
    r.start_at(23);
    const Outcome run = offer_for(r, 8, c.bits);
    EXPECT_GE(run.coded_fps, c.least_fps);
    EXPECT_LE(run.coded_fps, c.most_fps);
    EXPECT_GE(run.rf, c.least_rf);
    EXPECT_LE(run.rf, c.most_rf);
    // No picture waits past the floor's interval (and a frame's time to the next offer).
    EXPECT_LE(run.longest_wait, std::chrono::milliseconds(static_cast<int>(1000 / s.floor_fps)) + 33ms);
  }
}

TEST(PictureRate, AKeyFrameNeverWaitsAndAPictureTheBufferCodedCoarserMovesTheFactorAtOnce) {
  PictureRate r;
  r.set_target(Bitrate{500'000});
  r.start_at(20);
  ASSERT_TRUE(r.offer(kStart, true));
  r.coded(100'000, kStart, true, 20);  // a key frame of a second and a half of the bitrate
  EXPECT_FALSE(r.offer(kStart + 33ms, false));
  EXPECT_TRUE(r.offer(kStart + 66ms, true));
  // The next picture is let go by the floor while the key frame's bits are owed: coded
  // coarse for the key frame's sake, it moves nothing.
  ASSERT_TRUE(r.offer(kStart + 266ms, false));
  r.coded(4'000, kStart + 266ms, false, 40);
  EXPECT_LT(r.rate_factor(), 30);
  // Once the bits are paid back, a picture the buffer had at 40 where 20 was asked moves
  // the factor most of the way there at once.
  ASSERT_TRUE(r.offer(kStart + 2500ms, false));
  r.coded(4'000, kStart + 2500ms, false, 40);
  EXPECT_GE(r.rate_factor(), 36);
}

}  // namespace
}  // namespace tavo::remote::video
