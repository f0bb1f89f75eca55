#include "app/desktop/desktop_layer.hpp"

#include <gtest/gtest.h>

namespace tavo::app::desktop {
namespace {

using proto::wire::TouchSlotCommand;
using proto::wire::TrpInputPacket;

DesktopMonitorInfo monitor_1080p() {
  DesktopMonitorInfo m;
  m.id = "display-0";
  m.width = 1920;
  m.height = 1080;
  return m;
}

TEST(DesktopTouch, PressMoveAndReleaseAsOnePointer) {
  const auto m = monitor_1080p();
  struct Step {
    std::vector<TouchSlotCommand> slots;
    bool normalized;
    std::optional<DesktopPointerPacket> out;
    bool contact_after;
  };
  // The held button mask (bit 1) rides along; bit 0 is the touch's.
  const Step steps[] = {
      {{}, false, std::nullopt, false},                                            // nothing held: nothing
      {{{0, -1, 5, 5, 0}, {1, 3, 1919, 1079, 40}}, false, DesktopPointerPacket{65535, 65535, 3, false}, true},
      {{{0, 3, 32768, 0, 9}}, true, DesktopPointerPacket{32768, 0, 3, false}, true},
      {{{0, -1, 960, 540, 0}, {1, -1, 0, 0, 0}}, false, DesktopPointerPacket{0, 0, 2, true}, false},  // two lifted
      {{}, false, std::nullopt, false},                                            // later empty packet
      {{{0, 2, 10, 10, 1}}, false, DesktopPointerPacket{341, 607, 3, false}, true},
      {{{0, 2, 960, 540, 0}}, false, DesktopPointerPacket{32784, 32797, 2, false}, false},  // one lifted, with position
      {{{0, 1, 1, 1, 5}}, false, DesktopPointerPacket{34, 60, 3, false}, true},
      {{{0, -1, 0, 0, 0}}, false, DesktopPointerPacket{0, 0, 2, true}, false},     // at (0,0) with no id
      {{{0, 1, 1, 1, 5}}, false, DesktopPointerPacket{34, 60, 3, false}, true},
      {{{0, 4, 0, 0, 0}}, false, DesktopPointerPacket{0, 0, 2, false}, false},     // at (0,0) with an id
      {{{0, 1, 1, 1, 5}}, false, DesktopPointerPacket{34, 60, 3, false}, true},
      {{}, false, DesktopPointerPacket{0, 0, 2, true}, false},                     // no slots at all
  };
  DesktopInputState state;
  state.buttons = 2;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(translate_desktop_multitouch_packet(m, state, s.normalized, s.slots), s.out);
    EXPECT_EQ(state.touch_contact, s.contact_after);
    EXPECT_EQ(state.buttons, 2);
  }
  // A 1-pixel-wide monitor normalises against an extent of 1.
  DesktopMonitorInfo thin;
  thin.width = 1;
  thin.height = 0;
  DesktopInputState fresh;
  const TouchSlotCommand one[] = {{0, 0, 1, 1, 1}};
  EXPECT_EQ(translate_desktop_multitouch_packet(thin, fresh, false, one), (DesktopPointerPacket{65535, 65535, 1, false}));
}

TEST(DesktopLayer, FixedAnswersOfThisBuild) {
  DesktopInputState state{5, 7, true};
  EXPECT_TRUE(dispatch_input(state, TrpInputPacket{TrpInputPacket::ReleaseHeld{}}));
  EXPECT_EQ(state.buttons, 0);
  EXPECT_EQ(state.held_modifiers, 0);
  EXPECT_FALSE(state.touch_contact);
  state.buttons = 1;
  auto key = dispatch_input(state, TrpInputPacket{TrpInputPacket::HidKey{4, 0, 0, true}});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "CAPABILITY_UNSUPPORTED: desktop GUI input injection is unavailable on this target");
  EXPECT_EQ(state.buttons, 1);

  EXPECT_EQ(send_key_combo("release_all_modifiers").value(), "released all modifiers");
  EXPECT_EQ(send_key_combo("ctrl+c").error(), "CAPABILITY_UNSUPPORTED: desktop_key_combo_unsupported");
  auto empty = send_key_combo("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("INVALID_ARGUMENT: ")) << empty.error();
  EXPECT_EQ(inspect_ui_tree().error(), "CAPABILITY_UNSUPPORTED: semantic UI tree is not exposed on this desktop environment");
  EXPECT_EQ(create_virtual_display().error(), "CAPABILITY_UNSUPPORTED: virtual displays are unavailable on this target");
  EXPECT_EQ(set_monitor_display_resolution(monitor_1080p(), 1280, 720).error(), "当前系统暂不支持远程切换物理屏幕分辨率");
  EXPECT_EQ(write_desktop_permission_status(permission_status()),
            R"({"supported":false,"platform":"ios","screen_capture_granted":false,"input_control_granted":false,"is_elevated":false,"firewall_ready":false})");
  auto modes = list_monitor_display_modes(monitor_1080p());
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->current_width, 1920u);
  EXPECT_EQ(modes->native_height, 1080u);
  ASSERT_EQ(modes->options.size(), 1u);
  EXPECT_EQ(modes->options[0], (proto::records::DisplayResolutionOption{1920, 1080, true}));
}

TEST(DesktopLayer, MonitorRecordReader) {
  auto m = read_desktop_monitor_info(R"({"id":"display-1","handle":9,"width":2560,"height":1440,"x":-2560,"primary":true,"new":1})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->x, -2560);
  EXPECT_TRUE(m->primary);
  EXPECT_EQ(m->name, "");
  struct Case { std::string_view text, has; };
  const Case bad[] = {
      {R"({"id":"d","handle":1,"width":1})", "missing field `height`"},
      {R"({"id":"d","handle":1,"width":-1,"height":1})", "invalid value"},
      {R"(["d","n",1,2])", "struct DesktopMonitorInfo"},
      {R"("x")", "struct DesktopMonitorInfo"},
  };
  for (auto c : bad) {
    auto r = read_desktop_monitor_info(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.has), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace tavo::app::desktop
