#include "remote/server/link_rate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
using RateTime = LinkRate::Time;

const RateTime kRateStart = RateTime{} + 1h;

// The tables speak of bytes a second.
Bitrate per_s(double bytes) { return Bitrate::of_bytes_per_second(bytes); }

// One step of what the link showed, `at` after the start: a full span, a span with room to
// spare, or a span without a queue in which `rate` was sent (0: a sender that filled the
// estimate); then the rate expected (within 1 %) when `expect` is given.
struct RateStep {
  std::chrono::milliseconds at;
  enum Kind { full, queued, carried, kept_up, none } kind;
  double rate = 0;
  double expect = -1;
};

struct RateCase {
  std::string name;
  std::vector<RateStep> steps;
};

TEST(LinkRate, FollowsWhatTheLinkShows) {
  const LinkRate::Settings s;  // starts at 62,500 bytes a second; steps of 1.5 at most every 200 ms; samples live 3 s
  const std::vector<RateCase> cases = {
      {"a start rate even a slow link carries", {{0ms, RateStep::none, 0, 62'500}}},
      {"a full span sets the rate, up or down",
       {{0ms, RateStep::full, 250'000, 250'000}, {100ms, RateStep::full, 20'000, 250'000}}},
      {"a full span ages out: the slow spans of an upload do not stay",
       {{0ms, RateStep::full, 250'000, 250'000},
        {1000ms, RateStep::full, 10'000, 250'000},
        {3100ms, RateStep::none, 0, 10'000}}},
      {"a span with room to spare raises it, never lowers it",
       {{0ms, RateStep::carried, 100'000, 100'000}, {500ms, RateStep::carried, 20'000, 100'000}}},
      {"a link that keeps up with the estimate takes a step up, one per span",
       {{0ms, RateStep::kept_up, 0, 93'750}, {100ms, RateStep::kept_up, 0, 93'750}, {200ms, RateStep::kept_up, 0, 140'625}}},
      {"after an upload the link's rate is found again by steps within seconds",
       {{0ms, RateStep::full, 10'000, 10'000},
        {200ms, RateStep::kept_up, 0, 15'000},
        {400ms, RateStep::kept_up, 0, 22'500},
        {600ms, RateStep::kept_up, 0, 33'750},
        {800ms, RateStep::kept_up, 0, 50'625},
        {1000ms, RateStep::kept_up, 0, 75'937.5},
        {1200ms, RateStep::kept_up, 0, 113'906},
        {1400ms, RateStep::kept_up, 0, 170'859},
        {1600ms, RateStep::kept_up, 0, 256'289},
        {1700ms, RateStep::full, 250'000, 250'000}}},
      {"a full span takes back a step beyond the link", {{0ms, RateStep::full, 100'000, 100'000},
                                                         {200ms, RateStep::kept_up, 0, 150'000},
                                                         {300ms, RateStep::full, 100'000, 100'000}}},
      {"a queue that builds brings it down at once, full spans above it let go, and a step waits a span",
       {{0ms, RateStep::full, 250'000, 250'000},
        {100ms, RateStep::queued, 120'000, 120'000},
        {150ms, RateStep::kept_up, 0, 120'000},
        {350ms, RateStep::kept_up, 0, 180'000}}},
      {"a full span holds the next step back a span too",
       {{0ms, RateStep::kept_up, 0, 93'750}, {250ms, RateStep::full, 80'000, 80'000}, {300ms, RateStep::kept_up, 0, 80'000}}},
      {"loss that lowered the rate is stepped past again",
       {{0ms, RateStep::full, 250'000, 250'000},
        {100ms, RateStep::full, 30'000, 250'000},
        {3050ms, RateStep::none, 0, 30'000},
        {3100ms, RateStep::kept_up, 0, 45'000},
        {3300ms, RateStep::kept_up, 0, 67'500}}},
      {"a step rises no higher than a little beyond what the link carried",
       {{0ms, RateStep::kept_up, 25'000, 62'500},
        {200ms, RateStep::kept_up, 25'000, 62'500},
        {400ms, RateStep::kept_up, 60'000, 90'000},
        {600ms, RateStep::kept_up, 60'000, 90'000},
        {800ms, RateStep::kept_up, 100'000, 135'000},
        {1000ms, RateStep::kept_up, 100'000, 150'000}}},
      {"a span that carried too little to step on leaves the next step to the next span that can",
       {{0ms, RateStep::kept_up, 25'000, 62'500}, {50ms, RateStep::kept_up, 60'000, 90'000}, {150ms, RateStep::kept_up, 100'000, 90'000}}},
      {"a step never lowers it", {{0ms, RateStep::full, 250'000, 250'000}, {300ms, RateStep::kept_up, 1'000, 250'000}}},
      {"bounded below and above",
       {{0ms, RateStep::full, 1, 4'000}, {3000ms, RateStep::carried, 1e12, 125'000'000}, {3300ms, RateStep::kept_up, 0, 125'000'000}}},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRate r(s);
    for (const RateStep& step : c.steps) {
      const RateTime now = kRateStart + step.at;
      switch (step.kind) {
        case RateStep::full: r.full(per_s(step.rate), now); break;
        case RateStep::queued: r.queued(per_s(step.rate), now); break;
        case RateStep::carried: r.carried(per_s(step.rate), now); break;
        case RateStep::kept_up: r.kept_up(now, per_s(step.rate > 0 ? step.rate : 1e12)); break;
        case RateStep::none: break;
      }
      if (step.expect >= 0) EXPECT_NEAR(r.rate(now).bytes_per_second(), step.expect, step.expect * 0.01) << "at " << step.at.count() << " ms";
    }
  }
}

// What the link has shown leaves out the steps no span has borne out: a burst sized from it
// fits a link whose queue beyond the host has not shown yet.
TEST(LinkRate, WhatTheLinkShowedLeavesOutTheStepsUp) {
  LinkRate r;
  EXPECT_EQ(r.shown(kRateStart), LinkRate::Settings{}.start);
  r.carried(per_s(100'000), kRateStart);
  for (int i = 1; i <= 5; ++i) r.kept_up(kRateStart + i * 200ms, per_s(100'000));
  EXPECT_NEAR(r.rate(kRateStart + 1s).bytes_per_second(), 150'000, 1);
  EXPECT_EQ(r.shown(kRateStart + 1s), per_s(100'000));
  // A full span says what the link carries, higher or lower, and a quieter span later
  // takes nothing back.
  r.full(per_s(80'000), kRateStart + 1100ms);
  EXPECT_EQ(r.shown(kRateStart + 1100ms), per_s(80'000));
  r.full(per_s(120'000), kRateStart + 1200ms);
  r.carried(per_s(10'000), kRateStart + 1300ms);
  EXPECT_EQ(r.shown(kRateStart + 1300ms), per_s(120'000));
  EXPECT_EQ(r.shown(kRateStart + 10s), per_s(80'000));  // the full span aged out; the lower one held
}

}  // namespace
}  // namespace tavo::remote::server
