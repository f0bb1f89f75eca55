// The one-time launch codes and the run's token.
#include <gtest/gtest.h>

#include "app/shell/launch_session.hpp"

namespace tavo::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(LaunchSessions, ACodeWorksOnceWithinItsMinute) {
  auto s = LaunchSessions::create();
  ASSERT_TRUE(s);
  const auto t0 = LaunchSessions::Clock::now();
  const auto code = s->issue_code(t0);
  ASSERT_TRUE(code);
  const auto token = s->redeem(*code, t0 + 59s);
  ASSERT_TRUE(token);
  EXPECT_TRUE(s->token_matches(*token));
  EXPECT_EQ(error_code(s->redeem(*code, t0 + 59s).error()), "SHELL_CODE_UNKNOWN");

  const auto late = s->issue_code(t0);
  EXPECT_EQ(error_code(s->redeem(*late, t0 + 60s).error()), "SHELL_CODE_EXPIRED");
  EXPECT_EQ(error_code(s->redeem(*late, t0).error()), "SHELL_CODE_UNKNOWN");  // used up by the late try
  EXPECT_EQ(error_code(s->redeem("", t0).error()), "SHELL_CODE_UNKNOWN");
}

TEST(LaunchSessions, TheTokenIsFixedPerRunAndComparedWhole) {
  auto s = LaunchSessions::create();
  const auto t0 = LaunchSessions::Clock::now();
  const auto a = s->redeem(*s->issue_code(t0), t0);
  const auto b = s->redeem(*s->issue_code(t0), t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 64u);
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
  for (std::size_t i = 0; i < kMaxOpenLaunchCodes + 1; ++i) codes.push_back(*s->issue_code(t0));
  EXPECT_FALSE(s->redeem(codes.front(), t0));
  EXPECT_TRUE(s->redeem(codes.back(), t0));
  EXPECT_TRUE(s->redeem(codes[1], t0));
}

}  // namespace
}  // namespace tavo::app::shell
