// The slot of the QR sign-in in progress: a challenge that leaves it has its listener told
// to stop, and what it held is let go after the slot's lock (the stop flag's last holder
// may be a listener that asks the slot again).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "app/state/desktop_qr_challenge.hpp"
#include "base/watch_flag.hpp"
#include "support/release_probe.hpp"

namespace tavo::app {
namespace {

ActiveDesktopQrChallenge challenge_named(std::string qr_id) {
  ActiveDesktopQrChallenge c;
  c.qr_id = std::move(qr_id);
  return c;
}

TEST(DesktopQrChallengeSlot, AChallengeThatLeavesStopsItsListenerAfterTheLock) {
  struct Case {
    const char* name;
    std::function<void(DesktopQrChallengeSlot&)> let_go;
    bool holds_after;
  };
  const Case cases[] = {
      {"another start installs its own", [](auto& s) { s.install(challenge_named("tqr_b")); }, true},
      {"withdrawn", [](auto& s) { s.withdraw(); }, false},
      {"a poll takes it", [](auto& s) { EXPECT_TRUE(s.withdraw_if("tqr_a")); }, false},
      {"a look finds it expired", [](auto& s) { s.visit([](ActiveDesktopQrChallenge*) { return false; }); }, false},
      {"a guess too many", [](auto& s) { EXPECT_TRUE(s.update("tqr_a", [](auto&) { return false; })); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slot = std::make_shared<DesktopQrChallengeSlot>();
    const auto stop = std::make_shared<WatchFlag>();
    const auto seen = std::make_shared<std::atomic<test::Release>>(test::Release::kNotYet);
    ActiveDesktopQrChallenge held = challenge_named("tqr_a");
    held.stop = test::release_probe(slot, stop, [](DesktopQrChallengeSlot& s) { (void)s.holds_any(); }, seen);
    slot->install(std::move(held));
    ASSERT_FALSE(stop->value());
    c.let_go(*slot);
    EXPECT_TRUE(stop->value());
    EXPECT_EQ(seen->load(), test::Release::kLockFree);
    EXPECT_EQ(slot->holds_any(), c.holds_after);
  }
}

TEST(DesktopQrChallengeSlot, OnlyTheNamedChallengeIsChangedOrTaken) {
  DesktopQrChallengeSlot slot;
  auto held = challenge_named("tqr_a");
  held.stop = std::make_shared<WatchFlag>();
  const auto stop = held.stop;
  slot.install(std::move(held));

  bool ran = false;
  EXPECT_FALSE(slot.update("tqr_b", [&](auto&) { return ran = true, false; }));
  EXPECT_FALSE(slot.withdraw_if("tqr_b"));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(stop->value());

  EXPECT_TRUE(slot.update("tqr_a", [](ActiveDesktopQrChallenge& c) { return ++c.refused_guesses, true; }));
  std::uint32_t guesses = 0;
  slot.visit([&](ActiveDesktopQrChallenge* c) { return guesses = c ? c->refused_guesses : 99, true; });
  EXPECT_EQ(guesses, 1u);
  EXPECT_TRUE(slot.holds_any());
  EXPECT_FALSE(stop->value());
}

}  // namespace
}  // namespace tavo::app
