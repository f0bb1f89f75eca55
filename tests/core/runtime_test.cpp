// Runtime policy and the frame gate: overrides, caps, intervals and the gate's clock
// driven by hand.

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "json/read_record.hpp"

namespace tavo::core {
namespace {

using namespace std::chrono_literals;

TEST(RuntimePolicy, OverridesAreCheckedAndCapsFollowFocusAndPrimary) {
  for (std::uint32_t fps : {1u, 144u}) EXPECT_EQ(RuntimePolicy::validate_override(fps), fps);
  EXPECT_EQ(RuntimePolicy::validate_override(0).error().text(),
            "Invalid VM configuration: background frame cap must be within 1..=144 fps, got 0");
  EXPECT_EQ(RuntimePolicy::validate_override(145).error().text(),
            "Invalid VM configuration: background frame cap must be within 1..=144 fps, got 145");

  const RuntimePolicy policy{15};
  using F = FocusState;
  const struct {
    F focus;
    bool primary;
    std::optional<std::uint32_t> override_fps, cap;
  } cases[] = {
      {F::background, true, 30, std::nullopt}, {F::foreground, false, 30, std::nullopt},
      {F::background, false, std::nullopt, 15}, {F::background, false, 0, 1},
      {F::background, false, 500, 144},         {F::background, false, 30, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.frame_cap(c.focus, c.primary, c.override_fps), c.cap);
  EXPECT_EQ(RuntimePolicy{0}.frame_cap(F::background, false, std::nullopt), 0u);  // stored as given
}

TEST(BackgroundFrameCap, ClampsAndGivesTheShortestInterval) {
  const struct {
    std::uint32_t in, fps;
    std::chrono::milliseconds interval;
  } cases[] = {{0, 1, 1000ms}, {1, 1, 1000ms}, {2, 2, 500ms}, {15, 15, 66ms},
               {30, 30, 33ms}, {60, 60, 16ms}, {144, 144, 6ms}, {1000, 144, 6ms}};
  for (const auto& c : cases) {
    const auto cap = BackgroundFrameCap::make(c.in);
    EXPECT_EQ(cap.fps, c.fps) << c.in;
    EXPECT_EQ(cap.min_interval(), c.interval) << c.in;
  }
  EXPECT_EQ(json::read_json<BackgroundFrameCap>(R"({"fps":0})")->fps, 1u);
  EXPECT_EQ(json::read_json<RuntimePolicy>(R"({"background_frame_cap":20})")->background_frame_cap, 20u);
  EXPECT_EQ(json::read_json<FocusState>(R"("background")"), FocusState::background);
}

TEST(FrameGate, AdmitsOncePerIntervalPerKey) {
  FrameGate gate;
  const auto t0 = FrameGate::Clock::time_point{} + 1h;
  const struct {
    const char* key;
    bool throttled;
    std::chrono::milliseconds at;
    bool due;
  } steps[] = {
      {"a", true, 0ms, true},     // first admission
      {"a", true, 0ms, false},    // same instant
      {"a", true, 30ms, false},   // 15 fps: 66 ms apart
      {"b", true, 30ms, true},    // other keys are their own
      {"a", true, 66ms, true},    // exactly one interval later
      {"a", true, 10ms, false},   // earlier than the stored instant: no time passed
      {"a", false, 70ms, true},   // unthrottled: let through and forgotten
      {"a", true, 71ms, true},    // so the next throttled frame passes at once
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()));
    EXPECT_EQ(gate.due_at(s.key, s.throttled, 15, t0 + s.at), s.due);
  }
  gate.clear();
  EXPECT_TRUE(gate.due_at("a", true, 15, t0 + 72ms));
  EXPECT_TRUE(gate.due("fresh", true, 15));
}

}  // namespace
}  // namespace tavo::core
