#include "core/input_json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavo::core {
namespace {

using tavo::json::read_json;

std::string write(const InputDomainEvent& e) {
  std::string out;
  tavo::json::write_value_text(out, e);
  return out;
}

TEST(InputEventJson, WritesKindFirstThenEveryFieldInOrder) {
  EXPECT_EQ(write({Tap{0, 0.5f, 0.25f, true}}),
            R"({"kind":"tap","slot":0,"x_norm":0.5,"y_norm":0.25,"pressed":true})");
  EXPECT_EQ(write({Joystick{0, 0.16f, 0.76f, 0.1f, 0.0f, -1.0f}}),
            R"({"kind":"joystick","slot":0,"center_x_norm":0.16,"center_y_norm":0.76,"radius_norm":0.1,"dx":0.0,"dy":-1.0})");
  // A value that is not finite is written as null, which the reader refuses.
  const std::string nan = write({Tap{0, std::numeric_limits<float>::quiet_NaN(), 0.0f, true}});
  EXPECT_EQ(nan, R"({"kind":"tap","slot":0,"x_norm":null,"y_norm":0.0,"pressed":true})");
  EXPECT_FALSE(read_json<InputDomainEvent>(nan));
  // The sorted tree form places "kind" among the other keys.
  EXPECT_EQ(boost::json::serialize(tavo::json::write_value(InputDomainEvent{RapidTap{1, 0.5f, 0.5f, 3}})),
            R"({"kind":"rapid_tap","rate_hz":3,"slot":1,"x_norm":5E-1,"y_norm":5E-1})");
}

TEST(InputEventJson, EveryGestureReadsBackInBothForms) {
  const InputDomainEvent events[] = {
      {Tap{1, 0.5f, 0.25f, true}},
      {RapidTap{2, 0.62f, 0.28f, 255}},
      {AutoClick{3, 0.5f, 0.62f, 4294967295u}},
      {Joystick{4, 0.16f, 0.76f, 0.1f, 0.3f, -1.0f}},
      {Swipe{5, 0.12f, 0.86f, 0.12f, 0.62f, 180}},
      {CameraLook{6, 0.68f, 0.45f, 1.1f, 0.05f, 0.0f}},
      {AimedSkill{7, 0.84f, 0.78f, 0.1f, 0.5f, -0.5f, false}},
  };
  for (const auto& e : events) {
    const std::string text = write(e);
    SCOPED_TRACE(text);
    const auto back = read_json<InputDomainEvent>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
    // The array form: the tag, then the values in field order.
    const auto object = boost::json::parse(text).as_object();
    boost::json::array positional;
    for (const auto& member : object) positional.push_back(member.value());
    const auto from_array = read_json<InputDomainEvent>(boost::json::serialize(positional));
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, e);
  }
}

TEST(InputEventJson, AcceptsKeysInAnyOrderIntegersAsFloatsAndUnknownKeys) {
  const auto e = read_json<InputDomainEvent>(R"({"pressed":false,"y_norm":0,"x_norm":1,"slot":9,"extra":[1],"kind":"tap"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, (InputDomainEvent{Tap{9, 1.0f, 0.0f, false}}));
}

struct Refusal {
  std::string_view text;
  std::string_view error;
};

TEST(InputEventJson, RefusesMalformedEvents) {
  const Refusal cases[] = {
      {R"({"kind":"rapid_tap","slot":0,"x_norm":0.5,"y_norm":0.5,"rate_hz":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 69"},
      {R"({"kind":"tap","slot":-1,"x_norm":0.5,"y_norm":0.5,"pressed":true})",
       "invalid value: integer `-1`, expected u32 at line 1 column 65"},
      {R"({"slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true})", "missing field `kind` at line 1 column 51"},
      {R"({"kind":"tap","kind":"tap","slot":0})", "duplicate field `kind` at line 1 column 36"},
      {R"({"kind":"tap","slot":0,"x_norm":0.5,"pressed":true})", "missing field `y_norm` at line 1 column 51"},
      {R"({"kind":"tap","slot":0,"slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true})",
       "duplicate field `slot` at line 1 column 73"},
      {R"({"kind":"tap","slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 61"},
      {R"({"kind":"pinch","slot":0})",
       "unknown variant `pinch`, expected one of `tap`, `rapid_tap`, `auto_click`, `joystick`, `swipe`, "
       "`camera_look`, `aimed_skill` at line 1 column 25"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"(["tap",0,0.5,0.25])",
       "invalid length 3, expected struct variant InputDomainEvent::Tap with 4 elements at line 1 column 18"},
      {R"(["aimed_skill",0,0.5,0.25,0.1,0,0,true,1])",
       "invalid length 8, expected 7 elements in sequence at line 1 column 41"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"("tap")", "invalid type: string \"tap\", expected internally tagged enum InputDomainEvent at line 1 column 5"},
      {R"({"kind":"tap")", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read_json<InputDomainEvent>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(TouchSlotJson, ReadsObjectsAndFiveValueArrays) {
  const TouchSlotCommand expected{1, -1, 5, 6, 0};
  EXPECT_EQ(read_json<TouchSlotCommand>(R"({"slot":1,"tracking_id":-1,"x":5,"y":6,"pressure":0,"z":9})").value(),
            expected);
  EXPECT_EQ(read_json<TouchSlotCommand>("[1,-1,5,6,0]").value(), expected);
  EXPECT_EQ(read_json<TouchSlotCommand>("[1,-1,5,6]").error(),
            "invalid length 4, expected struct TouchSlotCommand with 5 elements at line 1 column 10");
  EXPECT_EQ(read_json<TouchSlotCommand>(R"({"slot":1,"tracking_id":-1,"x":5,"y":6})").error(),
            "missing field `pressure` at line 1 column 39");
  EXPECT_EQ(read_json<TouchSlotCommand>("true").error(),
            "invalid type: boolean `true`, expected struct TouchSlotCommand at line 1 column 4");
  EXPECT_EQ(read_json<JitterConfig>("7").error(),
            "invalid type: integer `7`, expected struct JitterConfig at line 1 column 1");
  EXPECT_EQ(read_json<JitterConfig>(R"({"max_offset_px":5})").value(), JitterConfig{5});
}

}  // namespace
}  // namespace tavo::core
