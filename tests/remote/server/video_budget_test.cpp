/*
 * Runs decide_video_budget over a table of link states and compares the encoder rate and the probe
 * limit it returns with the expected ones.
 */
#include "remote/server/video_budget.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::server {
namespace {

TEST(VideoBudget, TheEncodersTargetFollowsTheOneEstimateOfTheLink) {
  struct Case {
    const char* what;
    LinkView link;
    // Empty when no preset bitrate limits the encoder.
    std::optional<Bitrate> chosen;
    Bitrate encoder, probe;
  };
  // Three quarters of 40,000 would be 30,000, so the floor lifts it to 120,000. With a 6,000,000
  // preset the probe stops at 8,000,000, the estimate whose three quarters are exactly the preset,
  // even while the link carries less.
  const Case kCases[] = {
      {"idle: three quarters of the estimate, probed on", {Bitrate{4'000'000}, Bitrate{3'000'000}, false},
       std::nullopt, Bitrate{3'000'000}, kProbeMost},
      {"beside a transfer: its share of what the link showed, no probe; a download's base64 chunks keep two "
       "thirds of it, the file half",
       {Bitrate{4'000'000}, Bitrate{2'000'000}, true}, std::nullopt, Bitrate{510'000}, Bitrate{0}},
      {"a slow link: never below the least", {Bitrate{40'000}, Bitrate{40'000}, false}, std::nullopt,
       Bitrate{120'000}, kProbeMost},
      {"a preset's bitrate: a ceiling, and the probe's too", {Bitrate{40'000'000}, Bitrate{40'000'000}, false},
       Bitrate{6'000'000}, Bitrate{6'000'000}, Bitrate{8'000'000}},
      {"a preset's bitrate above what the link carries", {Bitrate{2'000'000}, Bitrate{2'000'000}, false},
       Bitrate{6'000'000}, Bitrate{1'500'000}, Bitrate{8'000'000}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const VideoBudget b = decide_video_budget(c.link, c.chosen);
    // The tolerance of 1000 bit/s leaves room for rounding in the shares.
    EXPECT_NEAR(static_cast<double>(b.encoder.bps), static_cast<double>(c.encoder.bps), 1000);
    EXPECT_NEAR(static_cast<double>(b.probe_up_to.bps), static_cast<double>(c.probe.bps), 1000);
  }
}

}  // namespace
}  // namespace tavo::remote::server
