#include "remote/mcp_core/action_sequence.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/runtime.hpp"
#include "remote/mcp_core/fake_input.hpp"
#include "remote/mcp_core/tool.hpp"

namespace tavo::remote::mcp_core {
namespace {

using test::FakeInputPacer;
using test::FakeInputSession;
using test::FakeTime;
using SeqPacket = proto::wire::TrpInputPacket;

// A 1920 x 1080 monitor shot whole into a 960 x 540 image.
SnapshotMeta sequence_snapshot() {
  SnapshotMeta m;
  m.token = "snap_1_abcdefabcdef";
  m.snapshot_width = 960;
  m.snapshot_height = 540;
  m.crop_rect = {0, 0, 1920, 1080};
  m.monitor_width = 1920;
  m.monitor_height = 1080;
  return m;
}

proto::records::RemoteTargetSummary sequence_desktop() {
  proto::records::RemoteTargetSummary t;
  t.id = "display-1";
  t.resolution = {1920, 1080};
  t.capabilities.node_kind = proto::records::RemoteNodeKind::LinuxDesktop;
  t.capabilities.desktop = proto::records::DesktopTargetCapabilities{};
  return t;
}

// `steps` checked as the tool reads them: by its table's fields of "steps".
McpResult<std::vector<SequenceStep>> checked_steps(std::string_view steps,
                                                   const std::optional<SnapshotMeta>& snapshot) {
  const boost::json::value arguments = boost::json::object{{"steps", boost::json::parse(steps)}};
  return validate_action_steps(args_of(*find_mcp_tool("tavo_action_sequence"), arguments),
                               arguments.at("steps").as_array(), "snapshot", snapshot);
}

std::string validation_error(std::string_view steps, bool with_snapshot = true) {
  std::optional<SnapshotMeta> snapshot;
  if (with_snapshot) snapshot = sequence_snapshot();
  auto r = checked_steps(steps, snapshot);
  return r ? "ok" : r.error().code + ": " + r.error().message;
}

TEST(ActionSequence, EveryStepIsCheckedBeforeAnyRuns) {
  const std::string big(8'192, 'a');
  struct Case {
    std::string steps;
    std::string error;
    bool snapshot = true;
  };
  const Case cases[] = {
      {R"([{"kind":"Click","x":1,"y":1}])",
       "ACTION_SEQUENCE_INVALID: step[0] has unsupported or hold-open kind 'Click'"},
      {R"([{"kind":"wait"},{"kind":"wait"},{"kind":"move","x":1,"y":1}])",
       "ACTION_SEQUENCE_INVALID: step[2] has unsupported or hold-open kind 'move'"},
      {R"([{"kind":"wait"},7])", "ACTION_SEQUENCE_INVALID: step[1] has unsupported or hold-open kind ''"},
      {R"([{"kind":"type","text":"x"},{"kind":"scroll","x":1,"y":1}])",
       "SNAPSHOT_REQUIRED: scroll steps inside tavo_action_sequence require snapshot_token", false},
      {R"([{"kind":"type","text":"x"},{"kind":"key","key":"enter"},{"kind":"wait"}])", "ok", false},
      {R"([{"kind":"drag","x":1,"y":1,"to_x":2}])", "INVALID_ARGUMENT: missing or non-finite numeric argument 'to_y'"},
      {R"([{"kind":"click","x":960,"y":1}])", "COORD_OUT_OF_BOUNDS"},
      {R"([{"kind":"click","x":1919,"y":1,"coord_space":"monitor"}])", "ok"},
      {R"([{"kind":"click","x":1,"y":1,"coord_space":"pixels"}])",
       "INVALID_ARGUMENT: coord_space must be 'snapshot' or 'monitor', got 'pixels'"},
      {R"([{"kind":"key","key":"no_such_key_name"}])", "INVALID_ARGUMENT"},
      {R"([{"kind":"key","key":"a","modifiers":"ctrl"}])", "INVALID_ARGUMENT: 'modifiers' must be an array of strings"},
      {R"([{"kind":"scroll","x":1,"y":1,"dy":1e39}])",
       "INVALID_ARGUMENT: dx and dy must be finite after unit scaling"},
      {R"([{"kind":"wait","ms":8000}])", "ok"},
      {R"([{"kind":"wait","ms":4000},{"kind":"wait","ms":4001}])",
       "ACTION_SEQUENCE_INVALID: sequence total planned wait exceeds 8,000ms limit"},
      {R"([{"kind":"wait","ms":18446744073709551615},{"kind":"wait","ms":1}])",
       "ACTION_SEQUENCE_INVALID: sequence total planned wait exceeds 8,000ms limit"},
      {R"([{"kind":"wait","ms":-5},{"kind":"wait","ms":2.5},{"kind":"wait","ms":7800}])", "ok"},
      {R"([{"kind":"type","text":")" + big + R"("},{"kind":"type","text":")" + big + R"("}])", "ok"},
      {R"([{"kind":"type","text":")" + big + R"("},{"kind":"type","text":")" + big + R"(b"}])",
       "MESSAGE_TOO_LARGE: sequence total text exceeds 16 KiB limit"},
      {R"([{"kind":"Click"},{"kind":"type","text":")" + big + big + R"(b"}])",
       "ACTION_SEQUENCE_INVALID: step[0] has unsupported or hold-open kind 'Click'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.substr(0, 120));
    const std::string got = validation_error(c.steps, c.snapshot);
    if (c.error == "COORD_OUT_OF_BOUNDS" || c.error == "INVALID_ARGUMENT") {
      EXPECT_TRUE(got.starts_with(c.error + ": ")) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

TEST(ActionSequence, StepsCarryTheirProjectedPointsAndAmounts) {
  auto steps = checked_steps(R"([{"kind":"drag","x":0,"y":0,"to_x":1919,"to_y":1079,"ms":9000,"coord_space":"monitor"},
                                  {"kind":"scroll","x":1,"y":1,"dx":"left","delta_x":30,"delta_y":240},
                                  {"kind":"scroll","x":1,"y":1},
                                  {"kind":"wait","ms":5000}])",
                             sequence_snapshot());
  ASSERT_TRUE(steps) << steps.error().message;
  EXPECT_EQ((*steps)[0].at, (RemotePoint{0, 0}));
  EXPECT_EQ((*steps)[0].to, (RemotePoint{65535, 65535}));
  EXPECT_EQ((*steps)[0].ms, 2000u);
  EXPECT_EQ((*steps)[1].dx, 0.0f) << "a present dx that is no number wins over delta_x";
  EXPECT_EQ((*steps)[1].dy, 240.0f);
  EXPECT_EQ((*steps)[2].dy, -120.0f);
  EXPECT_EQ((*steps)[3].ms, 5000u);
}

class ActionSequenceRun : public ::testing::Test {
 protected:
  ActionSequenceRun() : runtime_(*Runtime::create(1)) {}

  std::vector<SequenceStep> steps(std::string_view json) { return *checked_steps(json, sequence_snapshot()); }
  McpResult<void> run(const std::vector<SequenceStep>& steps) {
    completed_ = 0;
    return runtime_->block_on(run_action_sequence(session_, pacer_, sequence_desktop(), steps, 25'000, completed_));
  }

  std::unique_ptr<Runtime> runtime_;
  FakeTime time_;
  FakeInputSession session_{time_};
  FakeInputPacer pacer_{time_};
  std::uint64_t completed_ = 0;
};

TEST_F(ActionSequenceRun, StepsRunInOrderWithoutAcknowledgementWaits) {
  ASSERT_TRUE(run(steps(R"([{"kind":"click","x":0,"y":0},
                            {"kind":"wait","ms":5000},
                            {"kind":"scroll","x":1919,"y":0,"delta_y":240,"coord_space":"monitor"},
                            {"kind":"type","text":"hi"},
                            {"kind":"key","key":"enter"}])")));
  EXPECT_EQ(completed_, 5u);
  std::vector<std::pair<std::int64_t, SeqPacket>> want{
      {0, {SeqPacket::Pointer{0, 0, 0, false}}},     {0, {SeqPacket::Pointer{0, 0, 1, false}}},
      {20, {SeqPacket::Pointer{0, 0, 0, false}}},    {3020, {SeqPacket::Pointer{65535, 0, 0, false}}},
      {3020, {SeqPacket::Wheel{0, 240, false}}},     {3020, {SeqPacket::Text{"hi"}}},
  };
  EXPECT_EQ(session_.link.sent, want) << "a wait of 5,000 ms pauses 3,000";
  EXPECT_EQ(session_.requests, (std::vector<std::pair<std::int64_t, std::string>>{{3020, "combo:enter"}}));
}

TEST_F(ActionSequenceRun, AModeChangeBetweenStepsReleasesAndStops) {
  pacer_.on_sleep = [&](std::size_t n, auto) {
    if (n == 1) pacer_.paused = true;  // during the wait, after the click
    return n == 1;
  };
  auto r = run(steps(R"([{"kind":"click","x":0,"y":0},{"kind":"wait"},{"kind":"click","x":1,"y":1}])"));
  EXPECT_EQ(r.error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(r.error().dirty);
  EXPECT_EQ(completed_, 2u) << "the interrupted wait still counts as done";
  EXPECT_EQ(session_.link.sent.size(), 3u);

  pacer_.on_sleep = nullptr;
  auto first = run(steps(R"([{"kind":"click","x":0,"y":0}])"));
  EXPECT_FALSE(first.error().dirty) << "nothing was done";
}

TEST_F(ActionSequenceRun, TheHardDeadlineReleasesHeldInputAndCountsTheSteps) {
  // Each key takes the host 4 s: six keys finish within 25 s, the seventh is cut off.
  pacer_.hard_deadline = time_.at_ms(25'000);
  session_.combo_ms = 4'000;
  ASSERT_TRUE(session_.send({SeqPacket::Pointer{5, 5, 1, false}}));  // a button held since earlier
  auto r = run(steps(R"([{"kind":"key","key":"a"},{"kind":"key","key":"b"},{"kind":"key","key":"c"},
                         {"kind":"key","key":"d"},{"kind":"key","key":"e"},{"kind":"key","key":"f"},
                         {"kind":"key","key":"g"},{"kind":"key","key":"h"}])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TIMEOUT");
  EXPECT_EQ(r.error().message, "tavo_action_sequence exceeded 25000ms hard timeout after 6 steps");
  EXPECT_TRUE(r.error().retryable);
  EXPECT_TRUE(r.error().dirty);
  EXPECT_EQ(time_.ms(), 25'000);
  EXPECT_EQ(session_.buttons_down(), 0);

  // Cut off inside the first step: nothing finished, but it was under way.
  FakeTime time;
  FakeInputSession session(time);
  FakeInputPacer pacer(time);
  pacer.hard_deadline = time.at_ms(25'000);
  std::uint64_t completed = 0;
  auto drag = steps(R"([{"kind":"drag","x":0,"y":0,"to_x":100,"to_y":100,"ms":2000}])");
  time.advance_to(time.at_ms(24'000));
  auto cut = runtime_->block_on(run_action_sequence(session, pacer, sequence_desktop(), drag, 25'000, completed));
  EXPECT_EQ(cut.error().message, "tavo_action_sequence exceeded 25000ms hard timeout after 0 steps");
  EXPECT_TRUE(cut.error().dirty);
  EXPECT_EQ(session.buttons_down(), 0) << "the drag's button was released";
}

}  // namespace
}  // namespace tavo::remote::mcp_core
