// The local host built with a desktop platform name: the desktop rules of input, targets,
// frames, displays, terminals and the held-input watchdog, beside an "ios" host that keeps
// the phone rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/agent_host_fixture.hpp"
#include "platform/desktop_display.hpp"
#include "platform/device_bridge.hpp"

namespace tavo::test {
namespace {

using proto::wire::TrpInputPacket;

TrpInputPacket key_packet(std::uint16_t usage, bool down) {
  return TrpInputPacket{TrpInputPacket::HidKey{usage, 0, 0, down}};
}

class DesktopHostTest : public AgentHostTest {
 protected:
  void TearDown() override {
    if (desktop_) desktop_->stop_lan_listener();
    desktop_.reset();
    platform::desktop::set_cursor_capture_enabled(false);
    AgentHostTest::TearDown();
  }
  /// A host of platform `name` over the fixture's folders, with the recording shell.
  app::LocalAgentHostBackend& desktop(std::string name = "linux") {
    if (!desktop_) {
      auto c = config();
      c.platform = std::move(name);
      desktop_ = app::LocalAgentHostBackend::create(c);
      desktop_->attach_shell(shell_);
    }
    return *desktop_;
  }
  void start_desktop_hosting() {
    if (!rt_) rt_ = std::move(*Runtime::create(2, "desktop-host-test"));
    Runtime::Enter enter(rt_.get());
    ASSERT_NE(desktop().start_lan_listener(0, "127.0.0.1"), 0);
  }
  void allow_terminal(bool on) {
    app::LocalAgentHostBackend::TerminalAndMcpOptions o;
    o.allow_remote_terminal = on;
    desktop().set_terminal_and_mcp_options(o);
  }
  std::shared_ptr<app::LocalAgentHostBackend> desktop_;
};

TEST_F(DesktopHostTest, KeysAreHeldUntilReleasedAndLockKeysNever) {
  auto& h = desktop();
  EXPECT_EQ(h.dispatch_input("display-0", key_packet(4, true)).error(), "agent_shield_paused");
  start_desktop_hosting();
  struct Step { TrpInputPacket packet; std::vector<std::uint16_t> held; bool input_time_set; };
  const Step steps[] = {
      {key_packet(57, true), {}, true},  // Caps Lock
      {key_packet(71, true), {}, true},  // Scroll Lock
      {key_packet(83, true), {}, true},  // Num Lock
      {key_packet(4, true), {4}, true},
      {key_packet(225, true), {4, 225}, true},
      {TrpInputPacket{TrpInputPacket::Pointer{100, 100, 1, false}}, {4, 225}, true},
      {key_packet(4, false), {225}, true},
      {key_packet(30, false), {225}, true},  // up without down
      {TrpInputPacket{TrpInputPacket::ReleaseHeld{}}, {}, false},
  };
  std::uint64_t count = 0;
  for (const auto& s : steps) {
    advance(10);
    ASSERT_TRUE(h.dispatch_input("display-0", s.packet));
    EXPECT_EQ(h.held_keys(), s.held);
    EXPECT_EQ(h.last_input_at_ms(), s.input_time_set ? g_host_clock.load() : 0);
    EXPECT_EQ(h.input_events_received(), ++count);
  }
  // "release_all" in any case releases too; other chords go to the desktop sender.
  ASSERT_TRUE(h.dispatch_input("display-0", key_packet(5, true)));
  EXPECT_EQ(h.send_key_combo("display-0", "  Release_ALL ").value(), "released all modifiers");
  EXPECT_TRUE(h.held_keys().empty());
  EXPECT_EQ(h.last_input_at_ms(), 0u);
  EXPECT_EQ(h.send_key_combo("display-0", "ctrl+c").error(), "CAPABILITY_UNSUPPORTED: desktop_key_combo_unsupported");
  EXPECT_TRUE(h.send_key_combo("display-0", "").error().starts_with("INVALID_ARGUMENT: "));
}

TEST_F(DesktopHostTest, WatchdogReleasesInputsHeldOverFifteenSeconds) {
  auto& h = desktop();
  start_desktop_hosting();
  ASSERT_TRUE(h.dispatch_input("display-0", key_packet(4, true)));
  // Ticks every 2 s: at 14 s and exactly 15 s the keys stay, past 15 s they go.
  for (int tick = 1; tick <= 7; ++tick) {
    advance(2'000);
    shell_->run_due();
  }
  EXPECT_EQ(h.held_keys(), std::vector<std::uint16_t>{4});
  advance(1'000);  // 15 s since the input
  shell_->run_due();
  EXPECT_EQ(h.held_keys(), std::vector<std::uint16_t>{4});
  advance(1'000);
  shell_->run_due();
  EXPECT_TRUE(h.held_keys().empty());
  EXPECT_EQ(h.last_input_at_ms(), 0u);
  // A new input starts a new 15 s.
  ASSERT_TRUE(h.dispatch_input("display-0", key_packet(6, true)));
  advance(2'000);
  shell_->run_due();
  EXPECT_EQ(h.held_keys(), std::vector<std::uint16_t>{6});
  // The watchdog holds the host weakly: its next tick after the host is gone does nothing.
  desktop_->stop_lan_listener();
  desktop_.reset();
  advance(2'000);
  shell_->run_due();
}

TEST_F(DesktopHostTest, LastControllerGoneReleasesInputAndCursorCapture) {
  auto& h = desktop();
  start_desktop_hosting();
  h.on_controller_connected("s1", "Ctl", "macos", "127.0.0.1:5", false);
  h.set_cursor_capture("display-0", true);
  EXPECT_TRUE(platform::desktop::is_cursor_capture_enabled());
  ASSERT_TRUE(h.dispatch_input("display-0", key_packet(4, true)));
  h.on_controller_disconnected("s1");
  EXPECT_TRUE(h.held_keys().empty());
  EXPECT_FALSE(platform::desktop::is_cursor_capture_enabled());

  (void)h.media().latest_frame_seq("display-0");
  EXPECT_NE(h.media().last_capture_ms(), 0u);
  h.set_cursor_capture("display-0", true);
  ASSERT_TRUE(h.dispatch_input("display-0", key_packet(7, true)));
  h.disconnect_active_controllers("host_user_disconnect_session");
  EXPECT_TRUE(h.held_keys().empty());
  EXPECT_EQ(h.media().last_capture_ms(), 0u);
  EXPECT_FALSE(platform::desktop::is_cursor_capture_enabled());

  h.set_cursor_capture("display-0", true);
  h.stop_lan_listener();
  EXPECT_FALSE(platform::desktop::is_cursor_capture_enabled());
  // A phone host never touches the switch.
  platform::desktop::set_cursor_capture_enabled(false);
  host().set_cursor_capture("primary", true);
  EXPECT_FALSE(platform::desktop::is_cursor_capture_enabled());
}

TEST_F(DesktopHostTest, DisplayTargetsAndTheirFixedAnswers) {
  auto& h = desktop();
  EXPECT_EQ(h.start_target("display-0").error(), "agent_shield_paused");
  EXPECT_TRUE(h.stop_target("display-0"));  // no pause check
  EXPECT_EQ(h.set_display_resolution("display-0", 1280, 720).error(), "找不到指定的被控显示器");
  EXPECT_TRUE(h.remove_virtual_display("vd-1"));
  start_desktop_hosting();
  struct Case { std::string_view id; bool ok; };
  const Case ids[] = {{"display-0", true}, {"display-", true}, {"display-17", true}, {"primary", true},
                      {"display", false},  {"displa", false},  {"Display-0", false},  {"", false}};
  for (auto c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(bool(h.start_target(c.id)), c.ok);
    EXPECT_EQ(bool(h.stop_target(c.id)), c.ok);
    if (!c.ok) EXPECT_EQ(h.start_target(c.id).error(), "unknown desktop display " + std::string(c.id));
  }
  const std::pair<std::string, std::string> refusals[] = {
      {h.inspect_ui_tree("display-0", 0, 0, false).error(), "CAPABILITY_UNSUPPORTED: no active desktop monitor available"},
      {h.list_display_modes("display-0").error(), "找不到指定的被控显示器"},
      {h.create_virtual_display(1920, 1080, 60, false, std::nullopt).error(),
       "CAPABILITY_UNSUPPORTED: virtual displays are unavailable on this target"},
      {h.clone_target("display-0", std::nullopt).error(), "physical_device_clone_unsupported"},
  };
  for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
  // Frames come from a desktop capturer: polling only records the time.
  advance(5);
  EXPECT_FALSE(h.media().latest_rgba_frame("display-0"));
  EXPECT_EQ(h.media().last_capture_ms(), g_host_clock.load());
  EXPECT_FALSE(h.media().latest_frame_seq("display-0"));
  auto cursor = h.media().latest_cursor_shape("display-0");
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->visible);
  EXPECT_EQ(cursor->shape_tag, 0u);
  EXPECT_EQ(h.media().targets_topology_epoch(), 1u);
  EXPECT_FALSE(host().media().latest_cursor_shape("primary"));
  EXPECT_EQ(host().media().targets_topology_epoch(), 0u);
  // The clipboard is the cache alone.
  ASSERT_TRUE(h.set_clipboard("display-0", "secret\0x"));
  EXPECT_EQ(h.get_clipboard("display-0").value(), "");
}

// An agent's scope check finds the host's MCP switches on every target, not only a desktop's.
TEST_F(DesktopHostTest, ThePhoneTargetCarriesTheMcpSwitchesToo) {
  const auto targets = host().list_targets();
  ASSERT_EQ(targets.size(), 1u);
  ASSERT_TRUE(targets[0].capabilities.mcp);
  EXPECT_EQ(*targets[0].capabilities.mcp, host().current_mcp_capabilities());
}

TEST_F(DesktopHostTest, TargetEntryByPlatformAndTerminalSwitch) {
  using proto::records::RemoteNodeKind;
  struct Case { std::string platform; RemoteNodeKind kind; };
  const Case cases[] = {{"windows", RemoteNodeKind::WindowsDesktop}, {"macos", RemoteNodeKind::MacOsDesktop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    desktop_.reset();
    auto& h = desktop(c.platform);
    auto targets = h.list_targets();
    ASSERT_EQ(targets.size(), 1u);
    const auto& t = targets[0];
    EXPECT_EQ(t.id, "display-0");
    EXPECT_EQ(t.name, h.current_host_name() + " \u00b7 Display 1");
    EXPECT_EQ(t.status, "stopped");
    EXPECT_EQ(t.resolution, (proto::records::PixelSize{1920, 1080}));
    EXPECT_EQ(t.refresh_rate, 60u);
    EXPECT_FALSE(t.android_api);
    EXPECT_EQ(t.capabilities.node_kind, c.kind);
    EXPECT_TRUE(t.capabilities.terminal);  // remote terminals are on until the user turns them off
    ASSERT_TRUE(t.capabilities.mcp);
    EXPECT_EQ(t.capabilities.mcp->supports_system_lock, true);
  }
  // Linux without a running capture is shown headless.
  desktop_.reset();
  auto& linux_host = desktop("linux");
  if (!platform::bridge::is_capturing()) {
    const auto t = linux_host.list_targets().at(0);
    EXPECT_EQ(t.capabilities.node_kind, RemoteNodeKind::LinuxDesktop);
    EXPECT_EQ(t.resolution, (proto::records::PixelSize{0, 0}));
    EXPECT_EQ(t.refresh_rate, 0u);
    EXPECT_TRUE(t.capabilities.media.codecs.empty());
    EXPECT_FALSE(t.capabilities.input.hid_keyboard);
    EXPECT_EQ(t.capabilities.mcp->missing_permissions_hint,
              "Linux desktop: screen capture inactive (install libX11 or grim) (Remote Terminal & File Transfer "
              "remain available)");
    EXPECT_FALSE(t.capabilities.mcp->supports_system_lock);
  }
  // Terminals and tunnels follow the user's switch, and never while paused.
  ASSERT_NE(linux_host.pty_manager(), nullptr);
  EXPECT_EQ(host().pty_manager(), nullptr);
  allow_terminal(true);
  EXPECT_FALSE(linux_host.allows_remote_terminal());
  EXPECT_EQ(linux_host.tcp_tunnel_scope(), "disabled");
  EXPECT_EQ(linux_host.check_controller_scope(std::nullopt, "terminal_exec").error(),
            "TERMINAL_DISABLED: 被控端已关闭远程终端访问权限");
  start_desktop_hosting();
  EXPECT_TRUE(linux_host.allows_remote_terminal());
  EXPECT_EQ(linux_host.tcp_tunnel_scope(), "routable");
  EXPECT_TRUE(linux_host.check_controller_scope(std::nullopt, "terminal_exec"));
  const auto with_terminal = linux_host.list_targets().at(0);
  ASSERT_TRUE(with_terminal.capabilities.terminal);
  EXPECT_TRUE(with_terminal.capabilities.terminal->supports_tcp_tunnel);
  EXPECT_EQ(with_terminal.capabilities.terminal->tcp_tunnel_scope, "routable");
  EXPECT_TRUE(with_terminal.capabilities.terminal->known_paths);
  allow_terminal(false);
  EXPECT_FALSE(linux_host.allows_remote_terminal());
  EXPECT_EQ(linux_host.tcp_tunnel_scope(), "disabled");
  EXPECT_FALSE(linux_host.list_targets().at(0).capabilities.terminal);
  // The phone host keeps its refusals whatever the switch says, and its status says it
  // runs no terminals at all, so that the page shows the switch as unavailable.
  EXPECT_EQ(host().tcp_tunnel_scope(), "disabled");
  EXPECT_FALSE(host().allows_remote_terminal());
  EXPECT_FALSE(host().status_view().remote_terminal_supported);
  EXPECT_TRUE(linux_host.status_view().remote_terminal_supported);
}

TEST_F(DesktopHostTest, LanAddressesOnlyWhileListening) {
  auto& h = desktop();
  EXPECT_TRUE(h.lan_addrs_if_listening().empty());
  start_desktop_hosting();
  const std::string port = ":" + std::to_string(h.trp_port());
  for (const auto& a : h.lan_addrs_if_listening()) EXPECT_TRUE(a.ends_with(port)) << a;
  h.emergency_stop("test");
  EXPECT_TRUE(h.lan_addrs_if_listening().empty());
}

TEST_F(DesktopHostTest, DesktopFilesShowDotNamesAndUploadsLandInDownloads) {
  put_file(home() / "Documents" / ".secret", "s");
  put_file(home() / "Documents" / "plain.txt", "p");
  auto names = [](const proto::records::RemoteFilesListing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  start_desktop_hosting();
  start_hosting();
  EXPECT_EQ(names(desktop().list_remote_files("display-0", "/").value()),
            (std::vector<std::string>{".secret", "plain.txt"}));
  EXPECT_EQ(names(host().list_remote_files("primary", "/").value()), std::vector<std::string>{"plain.txt"});

  const auto staged = dir_.path() / "staged.bin";
  put_file(staged, "payload");
  ASSERT_TRUE(desktop().push_staged_file("display-0", staged, "a.bin"));
  EXPECT_EQ(slurp(home() / "Documents/Download/TaVoShare/a.bin"), "payload");
  desktop().set_filesystem_scope("full_filesystem");
  ASSERT_TRUE(desktop().push_staged_file("display-0", staged, "b.bin"));
  EXPECT_EQ(slurp(home() / "Downloads/TaVoShare/b.bin"), "payload");
}

TEST_F(DesktopHostTest, PhoneHostKeepsPhoneRules) {
  auto& h = host();
  start_hosting();
  ASSERT_TRUE(h.dispatch_input("primary", key_packet(4, true)));
  EXPECT_EQ(h.input_events_received(), 1u);
  EXPECT_TRUE(h.held_keys().empty());
  EXPECT_EQ(h.last_input_at_ms(), 0u);
  EXPECT_EQ(h.remove_virtual_display("x").error(), "VIRTUAL_DISPLAY_NOT_FOUND: mobile host has no virtual display");
  EXPECT_EQ(h.list_targets().at(0).id, "primary");
  EXPECT_EQ(h.media().latest_frame_seq("primary"), 1u);
}

}  // namespace
}  // namespace tavo::test
