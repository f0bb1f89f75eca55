#include "remote/mcp_core/input_primitives.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "remote/mcp_core/fake_input.hpp"

namespace tavo::remote::mcp_core {
namespace {

using test::FakeInputPacer;
using test::FakeInputSession;
using test::FakeTime;
namespace wire = proto::wire;
using wire::TrpInputPacket;
using Pointer = TrpInputPacket::Pointer;
using HidKey = TrpInputPacket::HidKey;
using Multitouch = TrpInputPacket::Multitouch;
using proto::wire::TouchSlotCommand;

proto::records::RemoteTargetSummary input_desktop() {
  proto::records::RemoteTargetSummary t;
  t.id = "display-1";
  t.resolution = {1920, 1080};
  t.capabilities.node_kind = proto::records::RemoteNodeKind::WindowsDesktop;
  t.capabilities.desktop = proto::records::DesktopTargetCapabilities{};
  t.capabilities.transfer.clipboard_sync = true;
  return t;
}

proto::records::RemoteTargetSummary input_phone() {
  proto::records::RemoteTargetSummary t;
  t.id = "phone";
  t.resolution = {1080, 2400};
  t.capabilities.node_kind = proto::records::RemoteNodeKind::AndroidDevice;
  t.capabilities.input.multitouch_slots = 10;
  return t;
}

TrpInputPacket ptr_packet(std::int32_t x, std::int32_t y, std::uint8_t b, bool relative = false) {
  return {Pointer{x, y, b, relative}};
}
TrpInputPacket key_packet(std::uint16_t usage, std::uint8_t mods, bool pressed) { return {HidKey{usage, mods, 0, pressed}}; }
TrpInputPacket contact_packet(std::int32_t id, std::uint32_t x, std::uint32_t y, std::uint16_t pressure) {
  return {Multitouch{{TouchSlotCommand{0, id, x, y, pressure}}, true}};
}

class InputPrimitivesTest : public ::testing::Test {
 protected:
  InputPrimitivesTest() : runtime_(*Runtime::create(1)) {}

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_->block_on(std::move(op));
  }
  McpResult<std::uint64_t> pointer_action(const proto::records::RemoteTargetSummary& target, std::string_view action,
                                          RemotePoint at, std::uint8_t button = kButtonLeft) {
    return run(dispatch_pointer_or_touch_primitive(session_, pacer_, target, action, at, button));
  }
  // (stamp, packet) pairs sent so far.
  std::vector<std::pair<std::int64_t, TrpInputPacket>> sent() const { return session_.link.sent; }
  std::vector<TrpInputPacket> packets() const {
    std::vector<TrpInputPacket> out;
    for (const auto& [t, p] : session_.link.sent) out.push_back(p);
    return out;
  }
  std::vector<std::int64_t> stamps() const {
    std::vector<std::int64_t> out;
    for (const auto& [t, p] : session_.link.sent) out.push_back(t);
    return out;
  }

  std::unique_ptr<Runtime> runtime_;
  FakeTime time_;
  FakeInputSession session_{time_};
  FakeInputPacer pacer_{time_};
};

TEST_F(InputPrimitivesTest, MouseActionsSendTheirPacketsWithTheirPauses) {
  struct Case {
    std::string_view action;
    std::vector<TrpInputPacket> packets;
    std::vector<std::int64_t> stamps;
  };
  const Case cases[] = {
      {"click", {ptr_packet(100, 200, 0), ptr_packet(100, 200, 1), ptr_packet(100, 200, 0)}, {0, 0, 20}},
      {"tap", {ptr_packet(100, 200, 0), ptr_packet(100, 200, 1), ptr_packet(100, 200, 0)}, {0, 0, 20}},
      {"", {ptr_packet(100, 200, 0), ptr_packet(100, 200, 1), ptr_packet(100, 200, 0)}, {0, 0, 20}},
      {"double_click",
       {ptr_packet(100, 200, 0), ptr_packet(100, 200, 1), ptr_packet(100, 200, 0), ptr_packet(100, 200, 1), ptr_packet(100, 200, 0)},
       {0, 0, 24, 60, 84}},
      {"move", {ptr_packet(100, 200, 0)}, {0}},
      {"down", {ptr_packet(100, 200, 0), ptr_packet(100, 200, 1)}, {0, 0}},
      {"up", {ptr_packet(100, 200, 0), ptr_packet(100, 200, 0)}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    FakeTime time;
    FakeInputSession session(time);
    FakeInputPacer pacer(time);
    ASSERT_TRUE(run(dispatch_pointer_or_touch_primitive(session, pacer, input_desktop(), c.action, {100, 200}, 1)));
    std::vector<TrpInputPacket> got;
    std::vector<std::int64_t> at;
    for (const auto& [t, p] : session.link.sent) {
      at.push_back(t);
      got.push_back(p);
    }
    EXPECT_EQ(got, c.packets);
    EXPECT_EQ(at, c.stamps);
  }
}

TEST_F(InputPrimitivesTest, TouchIsChosenOnlyForTouchSlotsWithoutMouseOrDesktop) {
  struct Case {
    std::string_view name;
    std::function<void(proto::records::RemoteTargetSummary&)> change;
    bool touch;
  };
  const Case cases[] = {
      {"phone", [](auto&) {}, true},
      {"with a desktop record", [](auto& t) { t.capabilities.desktop = proto::records::DesktopTargetCapabilities{}; },
       false},
      {"relative mouse", [](auto& t) { t.capabilities.input.relative_mouse = true; }, false},
      {"no touch slots", [](auto& t) { t.capabilities.input.multitouch_slots = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = input_phone();
    c.change(t);
    EXPECT_EQ(drives_by_touch(t), c.touch);
  }
}

TEST_F(InputPrimitivesTest, TouchTapsUseContact101AndLiftItAndRaiseNegativeCoordinates) {
  ASSERT_TRUE(pointer_action(input_phone(), "double_click", {-5, 300}));
  EXPECT_EQ(packets(), (std::vector{contact_packet(101, 0, 300, 1000), contact_packet(-1, 0, 300, 0), contact_packet(101, 0, 300, 1000),
                                    contact_packet(-1, 0, 300, 0)}));
  EXPECT_EQ(stamps(), (std::vector<std::int64_t>{0, 28, 73, 101}));
  EXPECT_TRUE(session_.held.record().empty());
  EXPECT_EQ(*pointer_action(input_phone(), "move", {1, 1}), 0u) << "a touch move sends nothing";
  EXPECT_EQ(packets().size(), 4u);
}

TEST_F(InputPrimitivesTest, ThePrimitiveGivesTheCounterReadBeforeItsLastPacket) {
  // An acknowledgement arriving while the button is held is the baseline of the release.
  pacer_.on_sleep = [&](std::size_t, auto) {
    session_.push_ack(wire::InputAckStatus::Applied);
    return false;
  };
  EXPECT_EQ(*pointer_action(input_desktop(), "click", {1, 1}), 1u);
  EXPECT_EQ(*pointer_action(input_desktop(), "double_click", {1, 1}), 4u);
}

TEST_F(InputPrimitivesTest, FailedSendsAreDirtyExceptTheFirstMouseMove) {
  session_.link.connected = false;
  auto moved = pointer_action(input_desktop(), "click", {1, 1});
  EXPECT_EQ(moved.error().code, "SESSION_LOST");
  EXPECT_FALSE(moved.error().dirty);
  auto tapped = pointer_action(input_phone(), "click", {1, 1});
  EXPECT_TRUE(tapped.error().dirty);

  // The release of a click fails: the button stays recorded and the next release frees it.
  session_.link.connected = true;
  session_.link.fail_at = {2, 3};  // the click's release and the release that follows at once
  ASSERT_FALSE(pointer_action(input_desktop(), "click", {1, 1}));
  EXPECT_EQ(session_.buttons_down(), 1);
  EXPECT_TRUE(session_.release_held());
  EXPECT_EQ(session_.buttons_down(), 0);
  EXPECT_EQ(packets().back(), ptr_packet(0, 0, 0, true));
}

TEST_F(InputPrimitivesTest, APauseBeforeAPressStopsTheActionWithTheButtonUp) {
  // Paused while the first click of a double click is held: the release still goes out,
  // the second press does not, and the error is dirty.
  pacer_.on_sleep = [&](std::size_t n, auto) {
    if (n == 0) pacer_.paused = true;
    return n == 0;
  };
  auto r = pointer_action(input_desktop(), "double_click", {7, 8});
  EXPECT_EQ(r.error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(r.error().dirty);
  EXPECT_EQ(packets(), (std::vector{ptr_packet(7, 8, 0), ptr_packet(7, 8, 1), ptr_packet(7, 8, 0)}));
  EXPECT_EQ(stamps(), (std::vector<std::int64_t>{0, 0, 0})) << "the pause ends the hold at once";

  FakeTime time;
  FakeInputSession session(time);
  FakeInputPacer paused(time);
  paused.paused = true;
  auto first = run(dispatch_pointer_or_touch_primitive(session, paused, input_phone(), "click", {1, 1}, 1));
  EXPECT_EQ(first.error().code, "PAUSED_BY_HUMAN");
  EXPECT_FALSE(first.error().dirty);
  EXPECT_TRUE(session.link.sent.empty());
}

TEST_F(InputPrimitivesTest, DragPlansAndPoints) {
  struct Case {
    std::uint64_t duration;
    std::uint32_t steps;
    std::uint32_t interval;
  };
  for (const Case c : {Case{220, 12, 18}, {60, 6, 10}, {100, 6, 16}, {3000, 28, 107}, {0, 6, 5}, {17, 6, 5}}) {
    SCOPED_TRACE(c.duration);
    const auto plan = plan_drag(c.duration);
    EXPECT_EQ(plan.steps, c.steps);
    EXPECT_EQ(plan.interval_ms, c.interval);
  }
  EXPECT_EQ(drag_point({1000, 1000}, {2000, 1000}, 1, 12), (RemotePoint{1083, 1000}));
  EXPECT_EQ(drag_point({1000, 1000}, {2000, 1000}, 6, 12), (RemotePoint{1500, 1000}));
  EXPECT_EQ(drag_point({10, 65530}, {-100, 65600}, 6, 6), (RemotePoint{0, 65535}));
  EXPECT_EQ(drag_point({0, 0}, {-3, 3}, 1, 6), (RemotePoint{0, 1})) << "0.5 rounds away from zero";
}

TEST_F(InputPrimitivesTest, MouseDragSendsTwelveStepsEighteenMillisecondsApart) {
  ASSERT_TRUE(run(dispatch_drag_or_swipe_primitive(session_, pacer_, input_desktop(), {1000, 1000}, {2000, 1000}, 1, 220)));
  std::vector<TrpInputPacket> want{ptr_packet(1000, 1000, 0), ptr_packet(1000, 1000, 1)};
  std::vector<std::int64_t> at{0, 0};
  const std::int32_t xs[] = {1083, 1167, 1250, 1333, 1417, 1500, 1583, 1667, 1750, 1833, 1917, 2000};
  for (int i = 0; i < 12; ++i) {
    want.push_back(ptr_packet(xs[i], 1000, 1));
    at.push_back(18 * (i + 1));
  }
  want.push_back(ptr_packet(2000, 1000, 0));
  at.push_back(216);
  EXPECT_EQ(packets(), want);
  EXPECT_EQ(stamps(), at);
}

TEST_F(InputPrimitivesTest, SwipeIsOneContact102) {
  ASSERT_TRUE(run(dispatch_drag_or_swipe_primitive(session_, pacer_, input_phone(), {-4, 100}, {500, 100}, 1, 60)));
  const auto got = packets();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), contact_packet(102, 0, 100, 1000));
  EXPECT_EQ(got[6], contact_packet(102, 500, 100, 1000));
  EXPECT_EQ(got.back(), contact_packet(-1, 500, 100, 0));
}

TEST_F(InputPrimitivesTest, APauseMidDragReleasesTheButtonAndFailsDirty) {
  // The human pauses during the sixth interval: five moves went out, the sixth does not,
  // and the host gets the button up.
  pacer_.on_sleep = [&](std::size_t n, auto) {
    if (n == 5) pacer_.paused = true;
    return n == 5;
  };
  auto r = run(dispatch_drag_or_swipe_primitive(session_, pacer_, input_desktop(), {1000, 1000}, {2000, 1000}, 1, 220));
  EXPECT_EQ(r.error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(r.error().dirty);
  const auto got = packets();
  ASSERT_EQ(got.size(), 2u + 5u + 1u);
  EXPECT_EQ(got.back(), ptr_packet(0, 0, 0, true));
  EXPECT_EQ(session_.buttons_down(), 0);
  EXPECT_TRUE(session_.held.record().empty());
}

// The points were aimed at the screen the target listed when the call began. A display
// that changes size before the drag, or under it, ends it there: the agent re-captures
// instead of being told its drag landed where the old screen's pixels were.
TEST_F(InputPrimitivesTest, AScreenThatChangesSizeEndsTheDragThere) {
  struct Case {
    const char* name;
    std::optional<proto::records::PixelSize> listed_first;
    std::optional<std::size_t> resized_at_sleep;  // the host lists 1280 x 720 from then on
    std::size_t packets;                          // sent in all, a release included
    std::optional<bool> dirty;                    // none: the drag ran whole
  };
  const Case cases[] = {
      {"the same size throughout", proto::records::PixelSize{1920, 1080}, std::nullopt, 2 + 12 + 1, std::nullopt},
      {"no size listed for the target", std::nullopt, std::nullopt, 2 + 12 + 1, std::nullopt},
      {"changed before the drag", proto::records::PixelSize{1280, 720}, std::nullopt, 0, false},
      {"changed in the sixth interval", proto::records::PixelSize{1920, 1080}, 5, 2 + 5 + 1, true},
      {"changed in the last interval", proto::records::PixelSize{1920, 1080}, 11, 2 + 11 + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    FakeInputSession session(time);
    FakeInputPacer pacer(time);
    session.listed = c.listed_first;
    pacer.on_sleep = [&](std::size_t n, auto) {
      if (c.resized_at_sleep && n == *c.resized_at_sleep) session.listed = proto::records::PixelSize{1280, 720};
      return false;
    };
    auto r = run(dispatch_drag_or_swipe_primitive(session, pacer, input_desktop(), {1000, 1000}, {2000, 1000}, 1, 220));
    EXPECT_EQ(session.link.sent.size(), c.packets);
    EXPECT_EQ(session.buttons_down(), 0);
    if (!c.dirty) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SNAPSHOT_EPOCH_CHANGED");
    EXPECT_EQ(r.error().message,
              "display resolution changed from 1920x1080 to 1280x720 during the drag, which stopped there with its "
              "input released; re-capture screen");
    EXPECT_EQ(r.error().dirty, *c.dirty);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().details->at("monitor_size"), (boost::json::array{1280, 720}));
    if (*c.dirty) EXPECT_EQ(session.link.sent.back().second, ptr_packet(0, 0, 0, true)) << "the button let go";
  }
}

TEST_F(InputPrimitivesTest, AckWindowFollowsTheSetupRoundTrip) {
  for (const auto [rtt, window] : {std::pair{0u, 100u}, {10u, 100u}, {11u, 102u}, {100u, 280u}, {335u, 750u},
                                   {4'000'000'000u, 750u}}) {
    EXPECT_EQ(ack_window_ms(rtt), window) << rtt;
  }
}

TEST_F(InputPrimitivesTest, AcknowledgementsDecideTheConfirmation) {
  struct Case {
    std::optional<wire::InputAckStatus> status;
    std::string outcome;
  };
  const Case cases[] = {
      {wire::InputAckStatus::Applied, "acked"},
      {wire::InputAckStatus::Paused, "AGENT_SHIELD_PAUSED"},
      {wire::InputAckStatus::Rejected, "PERM_ELEVATED_BLOCKED"},
      {wire::InputAckStatus::NotDelivered, "not_delivered"},
      {std::nullopt, "delivered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    FakeTime time;
    FakeInputSession session(time);
    FakeInputPacer pacer(time);
    session.push_ack(wire::InputAckStatus::Paused);  // before the baseline: never counts
    const std::uint64_t baseline = session.ack_count;
    pacer.on_sleep = [&](std::size_t n, auto) {
      if (n == 2 && c.status) session.push_ack(*c.status);
      return false;
    };
    auto r = run(await_optional_input_ack(session, pacer, time.now(), baseline));
    if (r) {
      EXPECT_EQ(idem_state_json_text(r->confirmation), c.outcome);
      EXPECT_EQ(r->elapsed_ms, c.status ? 24u : 100u);
    } else {
      EXPECT_EQ(r.error().code, c.outcome);
      EXPECT_FALSE(r.error().dirty);
      EXPECT_FALSE(r.error().retryable);
    }
  }
}

TEST_F(InputPrimitivesTest, AHumanPauseEndsTheAcknowledgementWait) {
  pacer_.on_sleep = [&](std::size_t, auto) {
    pacer_.paused = true;
    return true;
  };
  auto r = run(await_optional_input_ack(session_, pacer_, time_.now(), 0));
  EXPECT_EQ(r->confirmation, IdemDeliveryState::Delivered);
  EXPECT_EQ(pacer_.sleeps_ms.size(), 1u);
}

TEST_F(InputPrimitivesTest, HidFallbackPressesTheChordOnTheKeyboardPage) {
  session_.answer_combo = [](const std::string&) { return Result<std::string>(fail("unsupported key or chord")); };
  const std::vector<std::string> none;
  auto r = run(dispatch_parsed_key_chord(session_, pacer_, "display-1", "Ctrl+Shift+P", none));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->detail, "hid_fallback:ctrl+shift+p");
  EXPECT_EQ(r->confirmation, IdemDeliveryState::Delivered);
  // Left control 0xE0, left shift 0xE1, P 0x13 (USB HID Usage Tables, keyboard page).
  EXPECT_EQ(packets(), (std::vector{key_packet(0xE0, 0x03, true), key_packet(0xE1, 0x03, true), key_packet(0x13, 0x03, true),
                                    key_packet(0x13, 0x03, false), key_packet(0xE1, 0, false), key_packet(0xE0, 0, false)}));
  ASSERT_EQ(session_.requests.size(), 1u);
  EXPECT_EQ(session_.requests[0].second, "combo:ctrl+shift+p");
  EXPECT_TRUE(session_.held.record().empty());
}

TEST_F(InputPrimitivesTest, KeyCombinationsTheHostPerformsSendNoPackets) {
  session_.answer_combo = [](const std::string& c) { return Result<std::string>("pressed " + c); };
  const std::vector<std::string> none;
  auto r = run(dispatch_parsed_key_chord(session_, pacer_, "display-1", "Ctrl+Shift+P", none));
  EXPECT_EQ(r->detail, "pressed ctrl+shift+p");
  EXPECT_EQ(r->confirmation, IdemDeliveryState::Acked);
  EXPECT_TRUE(packets().empty());

  session_.answer_combo = [](const std::string&) { return Result<std::string>(fail("PLATFORM_CAP_UNSUPPORTED: no")); };
  auto refused = run(dispatch_parsed_key_chord(session_, pacer_, "display-1", "ctrl+c", none));
  EXPECT_EQ(refused.error().code, "PLATFORM_CAP_UNSUPPORTED");
  EXPECT_TRUE(packets().empty()) << "only an unsupported answer falls back";

  auto bad = run(dispatch_parsed_key_chord(session_, pacer_, "display-1", "  ", none));
  EXPECT_EQ(bad.error().code, "INVALID_ARGUMENT");
  EXPECT_FALSE(bad.error().dirty);

  // A refusal under the host's reply code: nothing was pressed, so nothing is dirty.
  session_.answer_combo = [](const std::string&) {
    return Result<std::string>(fail("key_combo_failed: INVALID_ARGUMENT: key is longer than the host takes"));
  };
  auto host_refused = run(dispatch_parsed_key_chord(session_, pacer_, "display-1", "f5", none));
  EXPECT_EQ(host_refused.error().code, "INVALID_ARGUMENT");
  EXPECT_FALSE(host_refused.error().dirty);
  EXPECT_TRUE(packets().empty());
}

TEST_F(InputPrimitivesTest, UnsupportedAnswers) {
  for (const auto& [text, falls_back] : {std::pair{"unsupported key or chord", true},
                                         {"  Unsupported combo", true},
                                         {"host: UNSUPPORTED key", true},
                                         {"x: Unsupported key", true},
                                         {"x: Unsupported ", false},
                                         {"UNSUPPORTED", false},
                                         {"host:UNSUPPORTED key", false},
                                         {"PLATFORM_CAP_UNSUPPORTED: key", false},
                                         {"unsupported", false},
                                         // The program's own host refuses by its code, under its reply code.
                                         {"key_combo_failed: CAPABILITY_UNSUPPORTED: key combo 'enter' is unavailable", true},
                                         {"CAPABILITY_UNSUPPORTED: key combo 'ctrl+a' is unavailable", true},
                                         {"capability_unsupported: no", true},
                                         {"key_combo_failed: PLATFORM_CAP_UNSUPPORTED: no", false},
                                         {"key_combo_failed: INVALID_ARGUMENT: key too long", false},
                                         {"the CAPABILITY_UNSUPPORTED: words", false}}) {
    EXPECT_EQ(is_unsupported_key_combo_error(text), falls_back) << text;
  }
}

TEST_F(InputPrimitivesTest, ChordsOfAModifierKeyOrNoMaskSendOnlyTheKey) {
  ASSERT_TRUE(send_hid_chord_packets(session_, 0x01, 0xE1));
  ASSERT_TRUE(send_hid_chord_packets(session_, 0, 0x28));
  EXPECT_EQ(packets(), (std::vector{key_packet(0xE1, 0x01, true), key_packet(0xE1, 0x01, false), key_packet(0x28, 0, true),
                                    key_packet(0x28, 0, false)}));
}

TEST_F(InputPrimitivesTest, AFailedHidReleaseLeavesNoKeyDownAfterTheNextRelease) {
  // The release of P fails: what is held is released at once, best effort, and whatever
  // that could not release goes with the next release.
  session_.link.fail_at = {3, 4};
  auto r = send_hid_chord_packets(session_, 0x03, 0x13);
  EXPECT_TRUE(r.error().dirty);
  EXPECT_FALSE(session_.keys_down().empty());
  EXPECT_TRUE(session_.release_held());
  EXPECT_TRUE(session_.keys_down().empty());
  EXPECT_TRUE(session_.held.record().empty());
}

TEST_F(InputPrimitivesTest, TheHidFallbackAsksThePacerBeforeItPresses) {
  session_.answer_combo = [](const std::string&) { return Result<std::string>(fail("unsupported key or chord")); };
  pacer_.paused = true;
  const std::vector<std::string> none;
  auto r = run(dispatch_parsed_key_chord(session_, pacer_, "display-1", "f11", none));
  EXPECT_EQ(r.error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(packets().empty());
}

TEST_F(InputPrimitivesTest, GuiGate) {
  auto server = input_desktop();
  server.capabilities.node_kind = proto::records::RemoteNodeKind::LinuxServer;
  auto zero = input_desktop();
  zero.resolution = {0, 0};
  auto granted = input_desktop();
  granted.capabilities.mcp = proto::records::McpTargetCapabilities{};
  granted.capabilities.mcp->mcp_allowed = true;
  granted.capabilities.mcp->allow_gui_input = true;
  auto capture_only = granted;
  capture_only.capabilities.mcp->allow_gui_input = false;
  capture_only.capabilities.mcp->allow_screen_capture = true;
  EXPECT_EQ(check_gui_input_capable(server).error().code, "CAPABILITY_UNSUPPORTED");
  EXPECT_EQ(check_gui_input_capable(zero).error().code, "CAPABILITY_UNSUPPORTED");
  EXPECT_EQ(check_gui_input_capable(input_desktop()).error().code, "MCP_SCOPE_DENIED");
  EXPECT_EQ(check_gui_input_capable(capture_only).error().code, "MCP_SCOPE_DENIED");
  EXPECT_TRUE(check_gui_input_capable(granted));
}

// ---- Paste -------------------------------------------------------------------------------

class PasteTest : public InputPrimitivesTest {
 protected:
  McpResult<std::pair<boost::json::object, IdemDeliveryState>> paste(McpPasteRequest request,
                                                                     proto::records::RemoteTargetSummary target) {
    return run(execute_clipboard_paste(session_, pacer_, target, request));
  }
  McpResult<std::pair<boost::json::object, IdemDeliveryState>> paste(McpPasteRequest request) {
    return paste(std::move(request), input_desktop());
  }
};

TEST_F(PasteTest, GetSetDelayShortcutEnterRestoreInOrder) {
  auto r = paste({.text = "hello", .sync_delay_ms = 80, .restore_clipboard = true, .press_enter = true});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(session_.requests, (std::vector<std::pair<std::int64_t, std::string>>{
                                   {0, "get"}, {0, "set:hello"}, {80, "combo:ctrl+v"}, {105, "combo:enter"},
                                   {255, "set:earlier"}}));
  EXPECT_EQ(r->first, (boost::json::object{{"ok", true},
                                           {"chars_pasted", 5},
                                           {"shortcut", "ctrl_v"},
                                           {"sync_delay_ms", 80},
                                           {"restored_clipboard", true},
                                           {"pressed_enter", true},
                                           {"confirmation", "acked"}}));
  EXPECT_EQ(r->second, IdemDeliveryState::Acked);
}

TEST_F(PasteTest, AFailedShortcutStillRestoresWhenAsked) {
  session_.answer_combo = [](const std::string&) { return Result<std::string>(fail("remote peer disconnected")); };
  auto r = paste({.text = "secret", .sync_delay_ms = 0, .restore_clipboard = true});
  EXPECT_EQ(r.error().code, "SESSION_LOST");
  EXPECT_EQ(session_.requests.back().second, "set:earlier");
  EXPECT_EQ(*session_.clipboard, "earlier");
}

TEST_F(PasteTest, APauseBeforeEnterStopsThePasteAndRestores) {
  pacer_.on_sleep = [&](std::size_t n, auto) {
    if (n == 0) pacer_.paused = true;  // during the 25 ms before Enter
    return n == 0;
  };
  auto r = paste({.text = "x", .sync_delay_ms = 0, .restore_clipboard = true, .press_enter = true});
  EXPECT_EQ(r.error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(r.error().dirty);
  EXPECT_EQ(session_.requests.back().second, "set:earlier");
  EXPECT_EQ(session_.requests.size(), 4u) << "get, set, ctrl+v, restore: no Enter";
}

TEST_F(PasteTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
  std::string grows(40'000, 'a');
  for (int i = 0; i < 30'000; ++i) grows[i] = '\n';
  auto no_sync = input_desktop();
  no_sync.capabilities.transfer.clipboard_sync = false;
  struct Case {
    McpPasteRequest request;
    proto::records::RemoteTargetSummary target;
    std::string error;
  };
  const Case cases[] = {
      {{.text = "x", .line_ending = "LF"}, no_sync, "CAPABILITY_UNSUPPORTED: target does not support system clipboard "
                                                    "sync; use tavo_keyboard_type with method='unicode'"},
      {{.text = "x", .line_ending = "LF"}, input_desktop(), "INVALID_ARGUMENT: line_ending must be 'preserve', 'lf', or "
                                                      "'crlf', got 'LF'"},
      {{.text = grows, .line_ending = "crlf"}, input_desktop(), "MESSAGE_TOO_LARGE: paste text exceeds 64 KiB clipboard "
                                                          "limit; use tavo_fs_write_text for larger payloads"},
      {{.text = std::string(65'537, 'a')}, input_desktop(), "MESSAGE_TOO_LARGE: paste text exceeds 64 KiB clipboard "
                                                      "limit; use tavo_fs_write_text for larger payloads"},
      {{.text = "x", .shortcut = "CTRL_V"}, input_desktop(), "INVALID_ARGUMENT: shortcut must be 'auto', 'ctrl_v', "
                                                       "'cmd_v', 'shift_insert', or 'ctrl_shift_v', got 'CTRL_V'"},
  };
  for (const auto& c : cases) {
    auto r = paste(c.request, c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code + ": " + r.error().message, c.error);
    EXPECT_FALSE(r.error().dirty);
  }
  EXPECT_TRUE(session_.requests.empty());
  EXPECT_TRUE(paste({.text = std::string(65'536, 'a'), .sync_delay_ms = 0}));
}

TEST_F(PasteTest, LineEndingsShortcutsAndCharacters) {
  struct Case {
    std::string line_ending;
    std::string shortcut;
    proto::records::RemoteNodeKind kind;
    std::string pasted;
    std::string combo;
  };
  const std::string text = "a\r\nb\rc\nd";
  const Case cases[] = {
      {"crlf", "auto", proto::records::RemoteNodeKind::MacOsDesktop, "a\r\nb\r\nc\r\nd", "combo:meta+v"},
      {"lf", "", proto::records::RemoteNodeKind::LinuxDesktop, "a\nb\nc\nd", "combo:ctrl+v"},
      {"preserve", "shift_insert", proto::records::RemoteNodeKind::LinuxDesktop, text, "combo:shift+insert"},
      {"", "cmd_v", proto::records::RemoteNodeKind::WindowsDesktop, text, "combo:meta+v"},
      {"lf", "ctrl_shift_v", proto::records::RemoteNodeKind::WindowsDesktop, "a\nb\nc\nd", "combo:ctrl+shift+v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_ending + "/" + c.shortcut);
    session_.requests.clear();
    auto target = input_desktop();
    target.capabilities.node_kind = c.kind;
    ASSERT_TRUE(paste({.text = text, .line_ending = c.line_ending, .shortcut = c.shortcut, .sync_delay_ms = 0},
                      target));
    EXPECT_EQ(session_.requests, (std::vector<std::pair<std::int64_t, std::string>>{{session_.requests[0].first,
                                                                                     "set:" + c.pasted},
                                                                                    {session_.requests[0].first,
                                                                                     c.combo}}));
  }
  auto cjk = paste({.text = "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97", .sync_delay_ms = 0});
  EXPECT_EQ(cjk->first.at("chars_pasted"), 3);
  EXPECT_EQ(cjk->first.at("restored_clipboard"), false);
}

}  // namespace
}  // namespace tavo::remote::mcp_core
