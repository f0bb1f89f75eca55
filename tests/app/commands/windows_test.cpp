// The window and launcher commands on this one-window platform: a launch link reaches the
// main view (stored and announced), a virtual-phone window asks the connected host for a
// key frame that the real host records, and the launcher is refused without a file.
#include "app/commands/windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/commands/body_registry.hpp"
#include "app/commands/command_test_support.hpp"
#include "app/commands/live_shell.hpp"
#include "app/connected_state_fixture.hpp"
#include "app/startup/recording_events.hpp"

namespace tavo::app::commands::windows_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLaunch =
    R"({"host":"dev-1","target":"primary","package_name":"com.example.game","orientation":"landscape",)"
    R"("standalone":true,"title":"Game","addr":"10.0.0.2:17582"})";

class WindowCommands : public test::ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    handles_->set_state(state_);
    handles_->set_app(events_);
    // The sessions' runtime also runs the bodies: connect() makes it.
    connect();
  }

  std::string call(std::string_view name, std::string_view payload) {
    return test::answer_text(test::run_async_command(*dispatcher_, name, payload, rt_->executor()));
  }

  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  std::shared_ptr<CommandHandles> handles_ = std::make_shared<CommandHandles>();
  std::shared_ptr<const CommandDispatcher> dispatcher_ =
      std::make_shared<const CommandDispatcher>(handles_, built_sync_bodies(), built_async_bodies());
};

TEST_F(WindowCommands, EachLaunchLinkReplacesThePendingOneAndIsAnnounced) {
  const std::string second = R"({"host":"dev-2","target":"vm-3","package_name":"com.other","standalone":false})";
  EXPECT_EQ(call("open_standalone_remote_window", std::string(R"({"launch":)") + kLaunch + "}"), "null");
  EXPECT_EQ(call("open_standalone_remote_window", R"({"launch":)" + second + "}"), "null");
  const auto seen = events_->events();
  ASSERT_EQ(seen.size(), 2u);
  // The link goes out as it came in: every key, in the record's order.
  EXPECT_EQ(seen[0], (test::RecordingEvents::Event{"remote-launch-uri", kLaunch}));
  EXPECT_EQ(seen[1].first, "remote-launch-uri");
  EXPECT_EQ(seen[1].second,
            R"({"host":"dev-2","target":"vm-3","package_name":"com.other","orientation":null,"standalone":false,)"
            R"("title":null})");
  const auto pending = state().pending_hand_over.take_launch_uri();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->host, "dev-2") << "the later link is the pending one";
  EXPECT_FALSE(state().pending_hand_over.take_launch_uri());

  EXPECT_EQ(call("open_standalone_remote_window", R"({"launch":{"host":"dev-1","target":"primary"}})"),
            "ERR invalid args `launch` for command `open_standalone_remote_window`: missing field `package_name`");
  EXPECT_EQ(events_->events().size(), 2u) << "a refused link is not announced";
}

TEST_F(WindowCommands, SettingsWindowIsAcceptedWithoutEffect) {
  EXPECT_EQ(call("open_settings_window", "{}"), "null");
  EXPECT_EQ(call("open_settings_window", R"({"title":"设置"})"), "null");
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(WindowCommands, LauncherIsRefusedBeforeAnyFileIsWritten) {
  const std::string req = std::string(R"({"req":{"app_name":"<b>Game</b>","host_label":"Office",)") +
                          R"("launch_uri":)" + kLaunch + R"(,"icon_data_url":null,"destination":")" +
                          (dir_.path() / "desk").string() + R"("}})";
  EXPECT_EQ(call("register_desktop_app_shortcut", req),
            "ERR desktop file shortcuts are unavailable on mobile OS; use iOS WebClip or Android launcher pinning");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "desk"));
  EXPECT_EQ(call("register_desktop_app_shortcut",
                 std::string(R"({"req":{"app_name":"Game","launch_uri":)") + kLaunch + "}}"),
            "ERR invalid args `req` for command `register_desktop_app_shortcut`: missing field `destination`");
}

TEST_F(WindowCommands, VmWindowAsksTheConnectedHostForAKeyFrame) {
  auto client = connect();
  put_client("h1", client);
  ASSERT_EQ(test::answer_text(test::run_async_command(*dispatcher_, "subscribe_remote_stream",
                                                      R"({"hostId":"h1","targetId":"primary"})", rt_->executor())),
            "null");
  auto& host = *state().agent_host;
  // The host's key-frame count moves while a stream starts: the stream has started once the
  // controller holds its first picture.
  ASSERT_TRUE(test::eventually([&] { return client->media().frame_store()->latest().has_value(); }))
      << "no picture reached the controller";
  const std::uint64_t before = host.media().keyframe_requests();
  EXPECT_EQ(call("open_vm_remote_window", R"({"hostId":"h1","targetId":"vm-1","title":"VM","width":720})"), "null");
  EXPECT_TRUE(test::eventually([&] { return host.media().keyframe_requests() > before; }, std::chrono::seconds(10)));

  // Unknown or ill-typed: no session is asked, and only the frame refuses.
  EXPECT_EQ(call("open_vm_remote_window", R"({"hostId":"nobody","targetId":"vm-1"})"), "null");
  EXPECT_EQ(call("open_vm_remote_window", R"({"hostId":"h1","targetId":"vm-1","width":-1})"),
            "ERR invalid args `width` for command `open_vm_remote_window`: invalid value: integer `-1`, "
            "expected u32");
  client->disconnect();
  EXPECT_EQ(call("open_vm_remote_window", R"({"hostId":"h1","targetId":"vm-1"})"), "null");
  EXPECT_EQ(state().clients->find("h1"), nullptr) << "a session found ended is forgotten";
}

TEST_F(WindowCommands, EveryWindowCommandThroughTheWebShell) {
  test::LiveShell shell(rt_->executor(), dispatcher_);
  const test::ShellStep kSteps[] = {
      {"open_standalone_remote_window", std::string(R"({"launch":)") + kLaunch + "}", 200, "null"},
      {"open_settings_window", "{}", 200, "null"},
      {"open_vm_remote_window", R"({"hostId":"nobody","targetId":"vm-1"})", 200, "null"},
      {"register_desktop_app_shortcut",
       std::string(R"({"req":{"app_name":"G","launch_uri":)") + kLaunch + R"(,"destination":"/nowhere"}})", 400,
       "desktop file shortcuts are unavailable on mobile OS; use iOS WebClip or Android launcher pinning"},
  };
  shell.expect_answers(kSteps);
  EXPECT_EQ(events_->events().size(), 1u);
}

}  // namespace
}  // namespace tavo::app::commands::windows_test
