// The one-time PINs a launcher hands a bridge: kept ones serve the next connect of their
// device, lent ones only the caller they were lent to, and only while the loan lasts.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "app/mcp/gateway_switch.hpp"

namespace tavo::app {
namespace {

TEST(McpOneTimePins, ALentPinServesOnlyItsCallerWhileTheLoanLasts) {
  McpOneTimePins pins;
  std::atomic<std::thread::id> caller{std::this_thread::get_id()};
  {
    auto loan = pins.lend("desk-b", "2468", [&] { return std::this_thread::get_id() == caller.load(); });
    // Another caller (another thread here) finds nothing, and hands nothing on.
    std::optional<std::string> elsewhere;
    std::thread([&] { elsewhere = pins.take("desk-b"); }).join();
    EXPECT_EQ(elsewhere, std::nullopt);
    EXPECT_TRUE(pins.take_all().empty());
    EXPECT_FALSE(loan.taken());
    EXPECT_EQ(pins.take("desk-a"), std::nullopt);
    EXPECT_EQ(pins.take("desk-b"), "2468");
    EXPECT_TRUE(loan.taken());
    EXPECT_EQ(pins.take("desk-b"), std::nullopt);
  }
  {
    // A loan nobody took ends with its PIN gone.
    auto loan = pins.lend("desk-b", "1357", [] { return true; });
    EXPECT_FALSE(loan.taken());
  }
  EXPECT_EQ(pins.take("desk-b"), std::nullopt);
}

TEST(McpOneTimePins, KeptAndLentPinsOfOneDeviceStayApart) {
  McpOneTimePins pins;
  pins.add("desk-b", "1111");
  pins.add("desk-b", "2222");  // replaces the one kept before
  {
    auto loan = pins.lend("desk-b", "3333", [] { return false; });
    EXPECT_EQ(pins.take("desk-b"), "2222");
    EXPECT_EQ(pins.take("desk-b"), std::nullopt);  // the lent one is not this caller's
    pins.add("desk-b", "4444");
    const auto all = pins.take_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second, "4444");
    EXPECT_FALSE(loan.taken());
  }
  // Two loans of one device are told apart.
  auto first = pins.lend("desk-b", "5555", [] { return true; });
  auto second = pins.lend("desk-b", "6666", [] { return true; });
  EXPECT_EQ(pins.take("desk-b"), "5555");
  EXPECT_TRUE(first.taken());
  EXPECT_FALSE(second.taken());
  McpOneTimePins::Loan moved = std::move(second);
  EXPECT_FALSE(second.taken());
  EXPECT_FALSE(moved.taken());
  EXPECT_EQ(pins.take("desk-b"), "6666");
  EXPECT_TRUE(moved.taken());
}

}  // namespace
}  // namespace tavo::app
