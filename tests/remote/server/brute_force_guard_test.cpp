#include "remote/server/brute_force_guard.hpp"

#include <gtest/gtest.h>

namespace tavo::remote::server {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

PeerAddress addr(const char* text) { return ip::make_address(text); }

// A guard on a clock the test moves.
struct Clocked {
  SteadyTime now = SteadyTime{} + 100'000s;
  AuthBruteForceGuard guard{[this] { return now; }};
};

TEST(BruteForceGuard, BucketKeysGroupNeighbourhoods) {
  const std::string upper_key(64, 'A');
  struct Case {
    PeerAddress peer;
    std::optional<std::string_view> key;
    std::string bucket;
  } cases[] = {
      {addr("192.168.1.5"), std::nullopt, "v4:192.168.1"},
      {addr("192.168.1.77"), std::nullopt, "v4:192.168.1"},
      {addr("10.0.0.5"), std::nullopt, "v4:10.0.0"},
      {addr("127.0.0.1"), std::nullopt, "lo:127.0.0.1"},
      {addr("127.3.2.1"), "ignored", "lo:127.3.2.1"},
      {addr("::1"), std::nullopt, "lo:::1"},
      {addr("2001:db8:0:1::7"), std::nullopt, "v6:2001:db8:0"},
      {addr("fe80:00ab:0c00::1"), std::nullopt, "v6:fe80:ab:c00"},
      {std::nullopt, upper_key, "relay_pk:aaaaaaaaaaaaaaaa"},
      {std::nullopt, "  ABCdef  ", "relay_pk:abcdef"},
      {std::nullopt, "   ", "relay:anonymous"},
      {std::nullopt, std::nullopt, "relay:anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    EXPECT_EQ(AuthBruteForceGuard::bucket_key(c.peer, c.key), c.bucket);
  }
}

TEST(BruteForceGuard, LocksGrowWithTheCountAndTheFifthLocksEveryone) {
  Clocked t;
  const auto a = addr("192.168.1.5");
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(t.guard.record_pin_failure(a, std::nullopt).lock_secs) << i;
  const PinFailure fifth = t.guard.record_pin_failure(a, std::nullopt);
  EXPECT_EQ(fifth.count, 5u);
  EXPECT_EQ(fifth.lock_secs, 60u);
  // The host-wide lock refuses a client that never failed.
  EXPECT_EQ(t.guard.check_pin_lockout_remaining_secs(addr("10.9.9.9"), std::nullopt), 60u);

  struct Step {
    int failures_to;  // record failures until the count reaches this
    std::uint64_t lock;
  } steps[] = {{9, 60}, {10, 900}, {19, 900}, {20, 3600}};
  std::uint32_t count = 5;
  for (const auto& s : steps) {
    PinFailure f;
    while (count < static_cast<std::uint32_t>(s.failures_to)) {
      t.now += 1s;
      f = t.guard.record_pin_failure(a, std::nullopt);
      ++count;
    }
    EXPECT_EQ(f.lock_secs, s.lock) << "count " << count;
  }
  // Failure 21 restarts the 3,600 s from its own time.
  t.now += 500s;
  EXPECT_EQ(t.guard.record_pin_failure(a, std::nullopt).lock_secs, 3600u);
}

TEST(BruteForceGuard, QuietTimeForgetsAndRemainingTimeRoundsUpToOne) {
  Clocked t;
  const auto a = addr("10.0.0.5");
  for (int i = 0; i < 4; ++i) t.guard.record_pin_failure(a, std::nullopt);
  t.now += 900s;  // quiet for the whole memory: this one counts as the first again
  const PinFailure f = t.guard.record_pin_failure(a, std::nullopt);
  EXPECT_EQ(f.count, 1u);
  EXPECT_FALSE(f.lock_secs);

  for (int i = 0; i < 4; ++i) t.guard.record_pin_failure(a, std::nullopt);
  t.now += 59'600ms;  // 0.4 s of the minute left
  EXPECT_EQ(t.guard.check_pin_lockout_remaining_secs(a, std::nullopt), 1u);
  t.now += 400ms;
  EXPECT_FALSE(t.guard.check_pin_lockout_remaining_secs(a, std::nullopt));
}

TEST(BruteForceGuard, ClearingABucketKeepsTheHostCountAndResetForgetsAll) {
  Clocked t;
  const auto a = addr("192.168.7.1");
  for (int i = 0; i < 3; ++i) t.guard.record_pin_failure(a, std::nullopt);
  t.guard.clear_bucket(a, std::nullopt);
  EXPECT_EQ(t.guard.bucket_count(), 0u);
  // Two more from elsewhere reach five host-wide.
  t.guard.record_pin_failure(addr("10.1.1.1"), std::nullopt);
  EXPECT_EQ(t.guard.record_pin_failure(addr("10.1.1.1"), std::nullopt).lock_secs, 60u);
  t.guard.reset_all();
  EXPECT_FALSE(t.guard.check_pin_lockout_remaining_secs(a, std::nullopt));
}

TEST(BruteForceGuard, OldBucketsArePrunedOnceThereAreMany) {
  Clocked t;
  for (int i = 0; i < 1025; ++i) {
    const auto peer = ip::make_address_v4(0x0A000000u + (static_cast<unsigned>(i) << 8));
    t.guard.record_pin_failure(PeerAddress(peer), std::nullopt);
  }
  EXPECT_EQ(t.guard.bucket_count(), 1025u);
  t.guard.reset_all();
  for (int i = 0; i < 1025; ++i) {
    const auto peer = ip::make_address_v4(0x0A000000u + (static_cast<unsigned>(i) << 8));
    t.guard.record_pin_failure(PeerAddress(peer), std::nullopt);
  }
  t.now += 3600s;
  t.guard.record_pin_failure(addr("172.16.0.1"), std::nullopt);
  EXPECT_EQ(t.guard.bucket_count(), 1u);
}

}  // namespace
}  // namespace tavo::remote::server
