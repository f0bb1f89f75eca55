// The one-time launch codes and the run's token.
#include <gtest/gtest.h>

#include "app/shell/launch_session.hpp"

namespace tavo::app::shell {
namespace {

using namespace std::chrono_literals;

// Time is an argument of issue_code and redeem, so the test moves the clock by adding to t0 and
// waits for nothing. The span is half open: a code from t0 is good at t0 + 59s and refused at
// exactly t0 + 60s.
TEST(LaunchSessions, ACodeWorksOnceWithinItsMinute) {
  auto s = LaunchSessions::create();
  ASSERT_TRUE(s);
  const auto t0 = LaunchSessions::Clock::now();
  const auto code = s->issue_code(t0);
  ASSERT_TRUE(code);
  const auto token = s->redeem(*code, t0 + 59s);
  ASSERT_TRUE(token);
  EXPECT_TRUE(s->token_matches(*token));
  EXPECT_EQ(error_code(s->redeem(*code, t0 + 59s).error()), "SHELL_CODE_USED");

  const auto late = s->issue_code(t0);
  EXPECT_EQ(error_code(s->redeem(*late, t0 + 60s).error()), "SHELL_CODE_EXPIRED");
  EXPECT_EQ(error_code(s->redeem(*late, t0).error()), "SHELL_CODE_EXPIRED");  // used up by the late try
  EXPECT_EQ(error_code(s->redeem("", t0).error()), "SHELL_CODE_UNKNOWN");
}

// The page tells its user what befell the address: each refusal names it.
TEST(LaunchSessions, EachRefusalSaysWhatBefellTheCode) {
  auto s = LaunchSessions::create();
  ASSERT_TRUE(s);
  const auto t0 = LaunchSessions::Clock::now();
  const std::string used = *s->issue_code(t0);
  ASSERT_TRUE(s->redeem(used, t0));
  const std::string lapsed = *s->issue_code(t0);        // never tried, then out of time
  // At t0 + 62s this code is one second old, so its age cannot be what refuses it. The
  // kMaxOpenLaunchCodes codes issued next push it out of the open set, and that is reported in the
  // same words as an expired code.
  const std::string superseded = *s->issue_code(t0 + 61s);  // one of too many open codes
  for (std::size_t i = 0; i < kMaxOpenLaunchCodes; ++i) (void)s->issue_code(t0 + 62s);
  struct Case {
    std::string_view name;
    std::string code;
    std::string_view error;
  };
  const Case cases[] = {
      {"used", used, "SHELL_CODE_USED: launch code already used"},
      {"expired while nobody tried it", lapsed, "SHELL_CODE_EXPIRED: launch code expired"},
      {"dropped for newer codes", superseded, "SHELL_CODE_EXPIRED: launch code expired"},
      {"never issued", std::string(32, 'a'), "SHELL_CODE_UNKNOWN: launch code not issued by this run of the program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s->redeem(c.code, t0 + 62s).error(), c.error);
    EXPECT_EQ(s->redeem(c.code, t0 + 62s).error(), c.error);  // and again: it stays what it was
  }
  // Memory is bounded: a code retired long enough ago is only unknown.
  for (std::size_t i = 0; i < kMaxRetiredLaunchCodes; ++i) (void)s->redeem(*s->issue_code(t0 + 62s), t0 + 62s);
  // The loop above issues and redeems kMaxRetiredLaunchCodes codes, enough newer ones to push out
  // the record of this one. The string that gave SHELL_CODE_USED before now gives
  // SHELL_CODE_UNKNOWN.
  EXPECT_EQ(error_code(s->redeem(used, t0 + 62s).error()), "SHELL_CODE_UNKNOWN");
}

TEST(LaunchSessions, TheCodeLifeIsTheRunsChoice) {
  auto s = LaunchSessions::create(5s);
  ASSERT_TRUE(s);
  const auto t0 = LaunchSessions::Clock::now();
  const auto code = s->issue_code(t0);
  // A life given to create is bounded like the default one: refused at 5s sharp, accepted at 4s.
  EXPECT_EQ(error_code(s->redeem(*code, t0 + 5s).error()), "SHELL_CODE_EXPIRED");
  EXPECT_TRUE(s->redeem(*s->issue_code(t0), t0 + 4s));
}

TEST(LaunchSessions, TheTokenIsFixedPerRunAndComparedWhole) {
  auto s = LaunchSessions::create();
  const auto t0 = LaunchSessions::Clock::now();
  // Two codes, one token: redeeming hands out the run's token and does not make a new one.
  const auto a = s->redeem(*s->issue_code(t0), t0);
  const auto b = s->redeem(*s->issue_code(t0), t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 64u);
  // One character short, one too many and none at all: a matching prefix is not enough.
  EXPECT_FALSE(s->token_matches(a->substr(0, 63)));
  EXPECT_FALSE(s->token_matches(*a + "0"));
  EXPECT_FALSE(s->token_matches(""));
  auto other = LaunchSessions::create();
  EXPECT_FALSE(other->token_matches(*a));
}

TEST(LaunchSessions, OnlyTheNewestCodesStayOpen) {
  auto s = LaunchSessions::create();
  const auto t0 = LaunchSessions::Clock::now();
  std::vector<std::string> codes;
  // One code more than may be open, so only codes[0] is dropped and codes[1] becomes the oldest
  // still good. Redeeming the newest first shows that codes need not be used in order.
  for (std::size_t i = 0; i < kMaxOpenLaunchCodes + 1; ++i) codes.push_back(*s->issue_code(t0));
  EXPECT_FALSE(s->redeem(codes.front(), t0));
  EXPECT_TRUE(s->redeem(codes.back(), t0));
  EXPECT_TRUE(s->redeem(codes[1], t0));
}

}  // namespace
}  // namespace tavo::app::shell
