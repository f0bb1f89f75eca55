#include "core/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/core_test_support.hpp"

namespace tavo::core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using core_test::tap;

struct ProjectionCase {
  const char* name;
  InputDomainEvent event;
  std::uint32_t width, height;
  TouchSlotCommand expected;
};

TEST(Projection, MapsGesturesOntoTheScreen) {
  const ProjectionCase cases[] = {
      {"pressed tap at the right edge", tap(2, 1.0f, 0.0f, true), 1920, 1080, {2, 2, 1920, 0, 1000}},
      {"released tap keeps its point", tap(2, 1.0f, 0.0f, false), 1920, 1080, {2, -1, 1920, 0, 0}},
      {"half of an odd width rounds away", tap(0, 0.5f, 0.5f, true), 1919, 1079, {0, 0, 960, 540, 1000}},
      {"outside the screen is clamped", tap(1, -0.5f, 1.5f, true), 100, 100, {1, 1, 0, 100, 1000}},
      {"NaN is pixel 0", tap(1, kNaN, kNaN, true), 100, 100, {1, 1, 0, 0, 1000}},
      {"rapid tap always touches", {RapidTap{3, 0.25f, 0.75f, 10}}, 1000, 1000, {3, 3, 250, 750, 1000}},
      {"auto click always touches", {AutoClick{4, 0.1f, 0.1f, 500}}, 1000, 1000, {4, 4, 100, 100, 1000}},
      {"swipe ends where it ends", {Swipe{1, 0.1f, 0.9f, 0.2f, 0.3f, 180}}, 1000, 1000, {1, 1, 200, 300, 1000}},
      {"neutral joystick rests", {Joystick{0, 0.16f, 0.76f, 0.1f, 0.0f, 0.0f}}, 1000, 1000, {0, -1, 160, 760, 0}},
      {"joystick deflection is clamped", {Joystick{0, 0.5f, 0.5f, 0.1f, 2.0f, 0.0f}}, 1000, 1000, {0, 0, 600, 500, 1000}},
      {"joystick below epsilon rests", {Joystick{0, 0.5f, 0.5f, 0.1f, 1e-8f, 0.0f}}, 1000, 1000, {0, -1, 500, 500, 0}},
      {"joystick NaN on one axis is ignored", {Joystick{0, 0.5f, 0.5f, 0.1f, kNaN, 0.5f}}, 1000, 1000, {0, 0, 0, 550, 1000}},
      {"joystick NaN on both axes rests", {Joystick{0, 0.5f, 0.5f, 0.1f, kNaN, kNaN}}, 1000, 1000, {0, -1, 0, 0, 0}},
      {"camera look off screen meets the edge", {CameraLook{1, 0.9f, 0.1f, 2.0f, 0.5f, -0.5f}}, 1920, 1080, {1, 1, 1920, 0, 1000}},
      {"aimed skill held", {AimedSkill{2, 0.84f, 0.78f, 0.1f, 0.5f, -0.5f, true}}, 1000, 1000, {2, 2, 890, 730, 1000}},
      {"aimed skill released", {AimedSkill{2, 0.84f, 0.78f, 0.1f, 5.0f, 0.0f, false}}, 1000, 1000, {2, -1, 940, 780, 0}},
      {"huge screen saturates", tap(0, 1.0f, 1.0f, true), 4294967295u, 7, {0, 0, 4294967295u, 7, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_to_resolution(c.event, c.width, c.height), c.expected);
  }
}

struct ValidationCase {
  InputDomainEvent event;
  std::string_view error;  // empty: valid
};

TEST(Validation, ReportsTheFirstFailingFieldInOrder) {
  const ValidationCase cases[] = {
      {tap(0, -0.0f, 1.0f, true), ""},
      {tap(0, 1.0000001f, 0.5f, true), "Automation / playback error: x_norm must be a finite value within 0.0..=1.0, got 1.0000001"},
      {tap(0, 0.5f, kNaN, true), "Automation / playback error: y_norm must be a finite value within 0.0..=1.0, got NaN"},
      {{RapidTap{0, 0.5f, -kInf, 255}}, "Automation / playback error: y_norm must be a finite value within 0.0..=1.0, got -inf"},
      {{AutoClick{0, 2.0f, 0.5f, 0}}, "Automation / playback error: x_norm must be a finite value within 0.0..=1.0, got 2"},
      {{Joystick{0, 1.5f, 0.5f, 0.1f, 3.0f, 0.0f}}, "Automation / playback error: center_x_norm must be a finite value within 0.0..=1.0, got 1.5"},
      {{Joystick{0, 0.5f, 0.5f, 0.1f, -1.25f, 0.0f}}, "Automation / playback error: dx must be a finite value within -1.0..=1.0, got -1.25"},
      {{Joystick{0, 0.5f, 0.5f, 0.1f, 1.0f, kInf}}, "Automation / playback error: dy must be a finite value within -1.0..=1.0, got inf"},
      {{Swipe{0, 0.0f, 0.0f, 1.0f, 0.00001f, 0}}, ""},
      {{Swipe{0, 0.0f, 0.0f, 1.0f, -0.25f, 0}}, "Automation / playback error: end_y_norm must be a finite value within 0.0..=1.0, got -0.25"},
      {{CameraLook{0, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f}}, "Automation / playback error: sensitivity must be a finite positive value, got 0"},
      {{CameraLook{0, 0.5f, 0.5f, -0.0f, 0.0f, 0.0f}}, "Automation / playback error: sensitivity must be a finite positive value, got -0"},
      {{CameraLook{0, 0.5f, 0.5f, std::numeric_limits<float>::denorm_min(), 9.0f, -9.0f}}, ""},
      {{CameraLook{0, 0.5f, 0.5f, 1.0f, kNaN, 0.0f}}, "Automation / playback error: delta_x_norm must be finite, got NaN"},
      {{CameraLook{0, 0.5f, 0.5f, 1.0f, 0.0f, kInf}}, "Automation / playback error: delta_y_norm must be finite, got inf"},
      {{AimedSkill{0, 0.5f, 0.5f, 1.1f, 0.0f, 0.0f, true}}, "Automation / playback error: range_norm must be a finite value within 0.0..=1.0, got 1.1"},
      {{AimedSkill{0, 0.5f, 0.5f, 0.1f, 7.0f, kNaN, false}}, "Automation / playback error: aim_dy must be finite, got NaN"},
      {{AimedSkill{0, 0.5f, 0.5f, 0.1f, -kInf, 0.0f, false}}, "Automation / playback error: aim_dx must be finite, got -inf"},
  };
  for (const auto& c : cases) {
    const auto result = validate_normalized(c.event);
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST(Validation, WritesNumbersInPlainDecimal) {
  EXPECT_EQ(plain_float_text(1e-10f), "0.0000000001");
  EXPECT_EQ(plain_float_text(1e30f), "1000000000000000000000000000000");
  EXPECT_EQ(plain_float_text(0.1f), "0.1");
  EXPECT_EQ(plain_float_text(-3.0f), "-3");
  EXPECT_EQ(plain_float_text(-0.0f), "-0");
  EXPECT_EQ(plain_float_text(1.5e-7f), "0.00000015");
  EXPECT_EQ(plain_float_text(123.456f), "123.456");
}

TEST(Jitter, GeneratorFollowsXorshiftStar) {
  JitterRng rng{1};
  EXPECT_EQ(rng.offset(5), 4);
  EXPECT_EQ(rng.state, 0x2000001u);
  EXPECT_EQ(rng.offset(5), 1);
  EXPECT_EQ(rng.state, 0x4004000802801u);
  EXPECT_EQ(rng.offset(0), 0);  // a maximum of 0 leaves the state alone
  EXPECT_EQ(rng.state, 0x4004000802801u);
  JitterRng stuck{0};
  EXPECT_EQ(stuck.offset(7), -7);
  EXPECT_EQ(stuck.offset(7), -7);
  EXPECT_EQ(JitterConfig::make(500).max_offset_px, 200u);
  EXPECT_EQ(JitterConfig::make(200).max_offset_px, 200u);
  EXPECT_EQ(JitterConfig::make(3).max_offset_px, 3u);
}

TEST(Jitter, MovesOnlyPressedTapsAndStaysOnScreen) {
  const JitterConfig five{5};
  JitterRng rng{1};
  // (100, 200) on 1920 x 1080 moves by the two draws, 4 and 1.
  auto moved = project_to_resolution_with_jitter(tap(0, 100.0f / 1920, 200.0f / 1080, true), 1920, 1080, &five, rng);
  EXPECT_EQ(moved.x, 104u);
  EXPECT_EQ(moved.y, 201u);

  const InputDomainEvent untouched[] = {{RapidTap{0, 0.5f, 0.5f, 4}}, {AutoClick{0, 0.5f, 0.5f, 9}},
                                        tap(0, 0.5f, 0.5f, false)};
  for (const auto& e : untouched) {
    JitterRng same{1};
    EXPECT_EQ(project_to_resolution_with_jitter(e, 1920, 1080, &five, same), project_to_resolution(e, 1920, 1080));
    EXPECT_EQ(same.state, 1u);
  }
  JitterRng none{1};
  EXPECT_EQ(project_to_resolution_with_jitter(tap(0, 0.5f, 0.5f, true), 100, 100, nullptr, none).x, 50u);
  EXPECT_EQ(none.state, 1u);

  // State 0 always draws -max: a tap at 0 stays at 0; the far edge is width - 1.
  JitterRng low{0};
  const JitterConfig three{3};
  const auto at_edge = project_to_resolution_with_jitter(tap(0, 0.0f, 0.0f, true), 1080, 1920, &three, low);
  EXPECT_EQ(at_edge.x, 0u);
  EXPECT_EQ(at_edge.y, 0u);
  JitterRng any{12345};
  const JitterConfig big{200};
  const auto far = project_to_resolution_with_jitter(tap(0, 1.0f, 1.0f, true), 1080, 1920, &big, any);
  EXPECT_LE(far.x, 1079u);
  EXPECT_LE(far.y, 1919u);
  JitterRng zero_width{1};
  EXPECT_EQ(project_to_resolution_with_jitter(tap(0, 1.0f, 1.0f, true), 0, 0, &five, zero_width).x, 0u);
}

TEST(Rescaling, MapsPixelsBetweenResolutions) {
  EXPECT_EQ(scale_touch_coordinate(960, 540, 1920, 1080, 1280, 720), std::make_pair(640u, 360u));
  EXPECT_EQ(scale_touch_coordinate(5, 6, 0, 1080, 1280, 720), std::make_pair(5u, 6u));
  EXPECT_EQ(scale_touch_coordinate(5, 6, 100, 100, 100, 100), std::make_pair(5u, 6u));
  EXPECT_EQ(scale_touch_coordinate(1, 1, 2, 2, 3, 3), std::make_pair(2u, 2u));  // 1.5 rounds away
  EXPECT_EQ(scale_touch_coordinate(5000, 5000, 100, 100, 10, 10), std::make_pair(10u, 10u));
}

}  // namespace
}  // namespace tavo::core
