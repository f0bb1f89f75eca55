// Target, stream, app, clipboard, display and device requests through a real session.

#include <gtest/gtest.h>

#include <set>

#include "remote/server/request_device.hpp"
#include "remote/server/request_fixture.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
namespace rec = proto::records;

// A device with apps, a clipboard, displays and a picture.
class DeviceBackend : public FilesHostBackend {
 public:
  using FilesHostBackend::FilesHostBackend;
  std::string clipboard = "host clip";
  std::vector<std::string> calls;  // what the requests asked for, in order (under `mu`)

  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  Result<std::vector<rec::RemoteAppEntry>> list_apps(std::string_view) override {
    return std::vector<rec::RemoteAppEntry>{{"com.a", "A", "1.0", false, "portrait", std::nullopt}};
  }
  Result<std::string> launch_app(std::string_view, std::string_view package, bool auto_start,
                                 std::optional<std::string_view>) override {
    note("launch " + std::string(package) + (auto_start ? " auto" : ""));
    if (package == "broken") return fail("APP_NOT_FOUND: no such app");
    return std::string("launched ") + std::string(package);
  }
  Result<std::string> get_clipboard(std::string_view) override { return locked([&] { return clipboard; }); }
  Result<void> set_clipboard(std::string_view, std::string_view text) override {
    locked([&] { clipboard = std::string(text); });
    return {};
  }
  Result<void> set_blackout_keepawake(std::string_view, bool on) override {
    note(on ? "blackout on" : "blackout off");
    return {};
  }
  Result<std::string> send_key_combo(std::string_view, std::string_view combo) override {
    note("combo " + std::string(combo));
    return std::string("pressed");
  }
  Result<void> check_mcp_permission(bool mcp_origin, std::string_view capability) override {
    const bool denied = locked([&] { return withheld.contains(std::string(capability)); });
    if (mcp_origin && denied) return fail("controlled host has not granted MCP permission '" + std::string(capability) + "'");
    return {};
  }
  std::set<std::string> withheld;  // MCP grants the host's human turned off (under `mu`)
  Result<srv::UiTreeOutcome> inspect_ui_tree(std::string_view, std::uint8_t depth, std::uint16_t nodes,
                                             bool) override {
    note("tree " + std::to_string(depth) + " " + std::to_string(nodes));
    return srv::UiTreeOutcome{"root", 100, 200, {}, false};
  }
  Result<void> set_display_resolution(std::string_view, std::uint32_t w, std::uint32_t h) override {
    note("resolution " + std::to_string(w) + "x" + std::to_string(h));
    return {};
  }
  Result<srv::DisplayModes> list_display_modes(std::string_view) override {
    return srv::DisplayModes{1080, 2400, 1080, 2400, {{1080, 2400, true}}};
  }
  Result<void> sign_out_host_account(std::string_view requester_platform) override {
    note("sign out " + std::string(requester_platform));
    return {};
  }
};

class DeviceRequests : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    const std::string host_id = files_->identity.host_id;
    device_ = std::make_shared<DeviceBackend>(dir_.path() / "device");
    device_->identity.host_id = host_id;
    device_->pin = "424242";
    device_->frame_seq = 7;
    device_->frame_width = 640;
    device_->frame_height = 480;
    files_ = device_;
    backend_ = device_;
    ASSERT_TRUE(start_host());
  }
  std::shared_ptr<DeviceBackend> device_;
};

TEST_F(DeviceRequests, EveryRequestAnswersWithItsReplyOrItsCode) {
  msg::req::SubscribeStream sub{"screen", 0, {rec::VideoFrameCodec::HevcAnnexB}};
  msg::req::InspectUiTree tree{"screen", 30, 2};
  msg::req::CaptureThumbnail thumb{"screen", 50};
  const auto said = talk({
      {req(sub)},
      {req(msg::req::ListApps{"screen"})},
      {req(msg::req::LaunchApp{"screen", "com.a", true})},
      {req(msg::req::LaunchApp{"screen", "broken"})},
      {req(msg::req::EnsureAppReady{"screen", "com.a"}), 2},
      {req(msg::req::EnsureAppReady{"screen", "broken"}), 2},
      {req(msg::req::SetClipboard{"screen", "\xE4\xBD\xA0\xE5\xA5\xBD"})},
      {req(msg::req::GetClipboard{"screen"})},
      {req(msg::req::SetBlackoutKeepAwake{"screen", true})},
      {req(tree)},
      {req(thumb)},
      {req(msg::req::SetDisplayResolution{"screen", 640, 360}), 2},
      {req(msg::req::ListDisplayModes{"screen"})},
      {req(msg::req::SignOutHostAccount{})},
      {req(msg::req::StartTarget{"screen"})},
  });
  ASSERT_EQ(said.size(), 18u);
  EXPECT_EQ(said[0].as<evt::ActionOk>()->detail, "streaming screen at up to 1 fps");
  EXPECT_EQ(said[1].as<evt::AppsList>()->apps.at(0).package_name, "com.a");
  EXPECT_EQ(said[2].as<evt::ActionOk>()->detail, "launched com.a");
  EXPECT_EQ(said[3].as<evt::Error>()->code, "launch_failed");
  // ensure_app_ready: at once "booting_vm", later "ready" or the error, same request id.
  EXPECT_EQ(said[4].as<evt::AppLaunchProgress>()->stage, "booting_vm");
  EXPECT_EQ(said[4].as<evt::AppLaunchProgress>()->progress_pct, 35);
  EXPECT_EQ(said[5].as<evt::AppLaunchProgress>()->stage, "ready");
  EXPECT_EQ(said[5].req_id, 5u);
  EXPECT_EQ(said[6].as<evt::AppLaunchProgress>()->stage, "booting_vm");
  EXPECT_EQ(said[7].as<evt::Error>()->code, "ensure_app_failed");
  EXPECT_EQ(said[7].req_id, 6u);
  EXPECT_EQ(said[8].as<evt::ActionOk>()->detail, "len=6");  // bytes, not characters
  EXPECT_EQ(said[9].as<evt::ClipboardData>()->text, "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(said[10].as<evt::ActionOk>()->action, "set_blackout_keepawake");
  EXPECT_EQ(said[10].as<evt::ActionOk>()->detail, "enabled=true");
  EXPECT_EQ(said[11].as<evt::UiTreeSnapshot>()->root_window, "root");
  auto* t = said[12].as<evt::ThumbnailFrame>();
  ASSERT_TRUE(t) << said[12].text;
  EXPECT_EQ(t->width, 120u);  // at least 120 pixels wide
  EXPECT_EQ(t->source_width, 640u);
  EXPECT_EQ(t->frame_seq, 7u);
  EXPECT_TRUE(said[13].as<evt::TargetsSnapshot>());
  EXPECT_EQ(said[14].as<evt::ActionOk>()->detail, "640x360");
  EXPECT_EQ(said[15].as<evt::DisplayModes>()->modes.size(), 1u);
  EXPECT_EQ(said[16].as<evt::ActionOk>()->detail, "signed_out");  // the controller said "iOS"
  EXPECT_EQ(said[17].as<evt::Error>()->code, "start_failed");
  const auto calls = device_->locked([&] { return device_->calls; });
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tree 12 8"), calls.end());  // depth and nodes clamped
  EXPECT_NE(std::find(calls.begin(), calls.end(), "resolution 640x360"), calls.end());
  const auto activity = device_->locked([&] { return device_->activity; });
  for (std::string_view label : {"stream_view", "launch_app", "clipboard_sync", "privacy_blackout", "mcp_ui_tree",
                                 "display_resolution"})
    EXPECT_NE(std::find(activity.begin(), activity.end(), label), activity.end()) << label;
}

TEST_F(DeviceRequests, DesktopControllersMayNotSignTheHostOut) {
  const auto said = talk({{req(msg::req::SignOutHostAccount{})}}, " Windows ");
  EXPECT_EQ(said.at(0).as<evt::Error>()->code, "desktop_signout_forbidden");
  const auto android = talk({{req(msg::req::SignOutHostAccount{})}}, " Android ");
  EXPECT_TRUE(android.at(0).as<evt::ActionOk>());
  // The backend is handed the admitted platform (it checks it and names it in its event),
  // and never asked for the refused desktop.
  const auto calls = device_->locked([&] { return device_->calls; });
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sign out android"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("sign out"); }),
            1);
}

// A controller that skips its own check of the agent's grants still meets the host's:
// reading the clipboard needs "screen_capture", writing it and key combinations
// "gui_input", the power combinations "gui_input" or "terminal_exec" (a headless server's
// agent has only the latter); the human's own requests need none.
TEST_F(DeviceRequests, AgentClipboardAndKeyCombinationsNeedTheHostsGrants) {
  struct Case {
    std::set<std::string> withheld;
    bool agent;
    std::array<bool, 4> ok;  // get, set, "lock_screen", "sleep"
  };
  const Case cases[] = {
      {{"screen_capture", "gui_input"}, true, {false, false, false, true}},
      {{"screen_capture", "gui_input", "terminal_exec"}, true, {false, false, false, false}},
      {{"screen_capture"}, true, {false, true, true, true}},
      {{"gui_input"}, true, {true, false, false, true}},
      {{}, true, {true, true, true, true}},
      {{"screen_capture", "gui_input", "terminal_exec"}, false, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.withheld.size() << " withheld, agent " << c.agent);
    device_->locked([&] {
      device_->withheld = c.withheld;
      device_->clipboard = "before";
      device_->calls.clear();
    });
    const auto said = talk({
        {req(msg::req::GetClipboard{"screen", c.agent})},
        {req(msg::req::SetClipboard{"screen", "after", c.agent})},
        {req(msg::req::SendKeyCombo{"screen", "lock_screen", c.agent})},
        {req(msg::req::SendKeyCombo{"screen", "sleep", c.agent})},
    });
    ASSERT_EQ(said.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (c.ok[i]) {
        EXPECT_FALSE(said[i].as<evt::Error>()) << said[i].text;
      } else {
        ASSERT_TRUE(said[i].as<evt::Error>()) << said[i].text;
        EXPECT_EQ(said[i].as<evt::Error>()->code, "MCP_SCOPE_DENIED");
      }
    }
    if (c.ok[0]) EXPECT_EQ(said[0].as<evt::ClipboardData>()->text, "before");
    const auto [clip, calls] = device_->locked([&] { return std::pair(device_->clipboard, device_->calls); });
    EXPECT_EQ(clip, c.ok[1] ? "after" : "before");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "combo lock_screen"), c.ok[2] ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "combo sleep"), c.ok[3] ? 1 : 0);
  }
}

TEST(DeviceStreamChoices, HevcBringsH264AlongAndRawNeedsNeither) {
  using C = rec::VideoFrameCodec;
  struct Case {
    std::vector<C> accepted;
    srv::StreamCodecs want;
  } cases[] = {
      {{}, {false, false}},
      {{C::RawRgba}, {false, false}},
      {{C::H264AnnexB}, {true, false}},
      {{C::HevcAnnexB}, {true, true}},
      {{C::RawRgba, C::HevcAnnexB}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted.size());
    EXPECT_EQ(srv::stream_codecs_for(c.accepted), c.want);
  }
}

TEST(DeviceStreamChoices, ADisplayOfAtLeast480LinesStreamsUltraAtItsShorterSide) {
  using P = rec::StreamQualityPreset;
  struct Case {
    std::uint32_t width, height;
    P preset;
    std::optional<std::uint32_t> max_height;
  } cases[] = {
      {1920, 1080, P::Ultra, 1080}, {1080, 2400, P::Ultra, 1080}, {640, 480, P::Ultra, 480},
      {640, 479, P::Auto, std::nullopt}, {640, 360, P::Auto, std::nullopt},
      {0, 0, P::Auto, std::nullopt},  // back to the native size
      {1920, 0, P::Auto, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto q = srv::quality_for_display_resolution(c.width, c.height);
    EXPECT_EQ(q.preset, c.preset);
    EXPECT_EQ(q.max_height_px, c.max_height);
    EXPECT_FALSE(q.bitrate_kbps);
    EXPECT_FALSE(q.dynamic_fps);
  }
}

}  // namespace
}  // namespace tavo::test
