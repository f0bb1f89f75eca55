#include "core/playback.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavo::core {
namespace {

AutomationScript script_at(std::vector<std::uint64_t> offsets, bool loop = true) {
  AutomationScript s;
  s.name = "s";
  s.loop_playback = loop;
  s.tos_acknowledged = true;
  for (std::uint64_t at : offsets) s.events.push_back({at, {Tap{0, 0.5f, 0.5f, true}}});
  return s;
}

std::vector<std::uint64_t> times_of(const CoreResult<Schedule>& schedule) {
  std::vector<std::uint64_t> out;
  if (schedule) {
    for (const auto& [at, command] : *schedule) out.push_back(at);
  }
  return out;
}

PlaybackLoopMode count(std::uint32_t n) { return {PlaybackLoopMode::Count{n}}; }
PlaybackLoopMode lasting(std::uint64_t ms) { return {PlaybackLoopMode::Duration{{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)}}}; }

TEST(Playback, PassesFollowEachOtherAtTheStride) {
  const auto script = script_at({0, 100, 400});
  EXPECT_EQ(times_of(PlaybackScheduler::build_schedule(script, 1920, 1080, 3)),
            (std::vector<std::uint64_t>{0, 100, 400, 400, 500, 800, 800, 900, 1200}));
  EXPECT_EQ(times_of(PlaybackScheduler::build_schedule(script_at({0, 100, 400}, false), 1920, 1080, 5)),
            (std::vector<std::uint64_t>{0, 100, 400}));
  PlaybackOptions fast;
  fast.speed = 2.0f;
  fast.interval = {0, 50'000'000};
  EXPECT_EQ(times_of(PlaybackScheduler::build_schedule_with_options(script, 1920, 1080, count(2), fast)),
            (std::vector<std::uint64_t>{0, 50, 200, 250, 300, 450}));
  // Halves round away from zero: 5 ms at double speed is 3 ms.
  EXPECT_EQ(times_of(PlaybackScheduler::build_schedule_with_options(script_at({5}), 1, 1, count(1), fast)),
            (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(PlaybackScheduler::build_schedule(script_at({}), 1920, 1080, 9).value().empty());
  // Every event is projected onto the screen.
  const auto first = PlaybackScheduler::build_schedule(script, 1920, 1080, 1).value().front().second;
  EXPECT_EQ(first, (TouchSlotCommand{0, 0, 960, 540, 1000}));
}

TEST(Playback, DurationModeFillsTheTimeWithWholePasses) {
  PlaybackOptions fast;
  fast.speed = 2.0f;
  fast.interval = {0, 50'000'000};
  const auto script = script_at({0, 100, 400});  // stride 250 at these options
  const std::pair<std::uint64_t, std::size_t> cases[] = {{1000, 4}, {1001, 5}, {0, 1}};
  for (const auto& [ms, passes] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(PlaybackScheduler::build_schedule_with_options(script, 1, 1, lasting(ms), fast).value().size(),
              passes * 3);
  }
  // A stride of 1 ms over an hour is cut to 10,000 passes; a stride of 0 plays once.
  EXPECT_EQ(PlaybackScheduler::build_schedule_with_options(script_at({0, 1}), 1, 1, lasting(3'600'000), {}).value().size(),
            20'000u);
  EXPECT_EQ(PlaybackScheduler::build_schedule_with_options(script_at({0}), 1, 1, lasting(60'000), {}).value().size(), 1u);
  EXPECT_EQ(PlaybackScheduler::build_schedule_with_options(script_at({0, 7}), 1, 1, {}, {}).value().size(), 2u);
}

TEST(Playback, RefusesSpeedsOutOfRangeAndSchedulesTooLargeToHold) {
  const std::pair<float, std::string_view> cases[] = {
      {0.25f, ""},
      {8.0f, ""},
      {0.2f, "Automation / playback error: playback speed must be within 0.25..=8, got 0.2"},
      {9.0f, "Automation / playback error: playback speed must be within 0.25..=8, got 9"},
      {std::numeric_limits<float>::quiet_NaN(), "Automation / playback error: playback speed must be within 0.25..=8, got NaN"},
  };
  for (const auto& [speed, error] : cases) {
    SCOPED_TRACE(speed);
    PlaybackOptions options;
    options.speed = speed;
    const auto r = PlaybackScheduler::build_schedule_with_options(script_at({0}), 1, 1, count(1), options);
    EXPECT_EQ(r ? std::string() : r.error().text(), error);
  }
  const auto huge = PlaybackScheduler::build_schedule(script_at({0, 1, 2}), 1, 1, std::numeric_limits<std::uint32_t>::max());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            "Automation / playback error: playback schedule of 4294967295 passes of 3 events exceeds 4194304 commands");
}

TEST(Playback, JitterIsReproducibleAndStaysOnScreen) {
  AutomationScript script = script_at({});
  script.events = {{0, {Tap{0, 0.0f, 0.0f, true}}}, {10, {Tap{0, 0.0f, 0.0f, false}}}, {20, {Tap{1, 1.0f, 1.0f, true}}}};
  PlaybackOptions options;
  options.jitter = JitterConfig{3};
  const auto a = PlaybackScheduler::build_schedule_with_options(script, 1080, 1920, count(50), options);
  const auto b = PlaybackScheduler::build_schedule_with_options(script, 1080, 1920, count(50), options);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  bool moved = false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const TouchSlotCommand& c = (*a)[i].second;
    if (i % 3 == 1) EXPECT_EQ(c, (TouchSlotCommand{0, -1, 0, 0, 0}));  // a release is not moved
    if (i % 3 == 2) {
      EXPECT_LE(c.x, 1079u);
      EXPECT_GE(c.x, 1076u);
      EXPECT_LE(c.y, 1919u);
    }
    moved = moved || (i % 3 == 0 && (c.x != 0 || c.y != 0));
  }
  EXPECT_TRUE(moved);
}

TEST(PlaybackJson, ReadsLoopModesAndOptions) {
  EXPECT_EQ(read_playback_loop_mode(R"({"mode":"count","value":3})").value(), count(3));
  EXPECT_EQ(read_playback_loop_mode(R"({"value":{"secs":1,"nanos":5},"mode":"duration"})").value(),
            (PlaybackLoopMode{PlaybackLoopMode::Duration{{1, 5}}}));
  EXPECT_EQ(read_playback_loop_mode(R"({"mode":"single_pass"})").value(), PlaybackLoopMode{});
  EXPECT_EQ(read_playback_loop_mode(R"({"mode":"forever"})").error(),
            "unknown variant `forever`, expected one of `count`, `duration`, `single_pass` at line 1 column 17");
  EXPECT_EQ(read_playback_loop_mode(R"({"mode":"count"})").error(), "missing field `value` at line 1 column 16");
  for (const auto& mode : {count(7), lasting(1500), PlaybackLoopMode{}}) {
    std::string text;
    tavo::json::write_value_text(text, mode);
    EXPECT_EQ(read_playback_loop_mode(text).value(), mode) << text;
  }
  const auto options = tavo::json::read_json<PlaybackOptions>(
      R"({"speed":2,"interval":{"secs":0,"nanos":50000000},"jitter":{"max_offset_px":4}})");
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->interval_ms(), 50u);
  EXPECT_EQ(options->jitter, JitterConfig{4});
  EXPECT_EQ(tavo::json::read_json<PlaybackOptions>(R"({"speed":1,"interval":{"secs":0,"nanos":0}})")->jitter, std::nullopt);
  EXPECT_EQ((DurationValue{std::numeric_limits<std::uint64_t>::max(), 999'999'999}).whole_ms(),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tavo::core
