#include "remote/cloud/relay_receipts.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::cloud {
namespace {

using namespace std::chrono_literals;
using Clock = RelayRateLimiter::Clock;

TEST(RelayRateLimiter, BucketsFromTheRate) {
  const auto t0 = Clock::now();
  for (const std::uint32_t kbps : {0u, 1u, 64u}) {
    const auto l = RelayRateLimiter::from_kbps(kbps, t0);
    EXPECT_EQ(l.rate(), 8000.0) << kbps;
    EXPECT_EQ(l.burst(), 32768.0) << kbps;
    EXPECT_EQ(l.tokens(), 32768.0) << kbps;
  }
  auto l = RelayRateLimiter::from_kbps(1000, t0);
  EXPECT_EQ(l.rate(), 125000.0);
  EXPECT_EQ(l.burst(), 75000.0);
  // A debt: 0.2 s to wait, and the balance kept negative.
  EXPECT_EQ(l.consume(100000, t0), 200ms);
  EXPECT_EQ(l.tokens(), -25000.0);
  // The refill repays the debt first: 0.1 s later the balance is -12,500, still owing.
  EXPECT_EQ(l.consume(0, t0 + 100ms), 100ms);
  // A clock that did not move refills nothing; one that went back refills nothing either.
  EXPECT_EQ(l.consume(0, t0), 100ms);
  EXPECT_EQ(l.consume(0, t0 + 200ms), 0ns);
  EXPECT_EQ(l.tokens(), 0.0);
  // Refill stops at the burst.
  EXPECT_EQ(l.consume(75000, t0 + 10s), 0ns);
  EXPECT_EQ(l.consume(1, t0 + 10s), 8us);
}

TEST(RelayRateLimiter, NoWaitIsLongerThanTwoSeconds) {
  const auto t0 = Clock::now();
  auto l = RelayRateLimiter::from_kbps(64, t0);
  EXPECT_EQ(l.consume(100u << 20, t0), 2s);
  EXPECT_EQ(l.consume(1, t0), 2s);
}

TEST(RelayRateLimiter, AnUpdateClipsTheBalanceAndNeverRaisesIt) {
  const auto t0 = Clock::now();
  auto l = RelayRateLimiter::from_kbps(1000, t0);
  l.update_kbps(64);
  EXPECT_EQ(l.rate(), 8000.0);
  EXPECT_EQ(l.tokens(), 32768.0);
  l.update_kbps(4000);
  EXPECT_EQ(l.burst(), 300000.0);
  EXPECT_EQ(l.tokens(), 32768.0);
}

TEST(RelayMeterDropGuard, AnArmedGuardRemovesTheMeterADisarmedOneLeavesIt) {
  const auto caches = std::make_shared<net::NetCaches>();
  net::RelayMeterRegistry& meters = caches->relay_meters;
  meters.get_or_create("guard-1", "controller");
  { RelayMeterDropGuard given_up(caches, "guard-1", "controller"); }
  EXPECT_EQ(meters.lookup("guard-1", "controller"), nullptr);

  const auto meter = meters.get_or_create("guard-2", "controller");
  {
    RelayMeterDropGuard taken_over(caches, "guard-2", "controller");
    taken_over.disarm();
  }
  EXPECT_EQ(meters.lookup("guard-2", "controller"), meter);
}

}  // namespace
}  // namespace tavo::remote::cloud
