// This device as a target: its one target entry (a phone's screen, or a desktop's display
// with its terminal capabilities; either with its MCP switches), and what the controller may
// do with it (see host_device.hpp).
#include "app/agent_host/host_device.hpp"
#include "app/agent_host/host_status.hpp"
#include "platform/device_bridge.hpp"
#include "proto/records/terminal_refusal.hpp"
#include "remote/server/path_env.hpp"

namespace tavo::app {

namespace {

constexpr std::string_view kInputCountedHint =
    "input injection unavailable: this host counts the pointer, touch and key input it receives but performs none "
    "of it";

// No input this host takes reaches a screen (it is counted): its targets take no key events
// that way. Touch slots stay, since the controllers choose the form of pointer input by them.
void input_counted_only(proto::records::TargetCapabilities& caps) { caps.input.hid_keyboard = false; }

}  // namespace

std::vector<proto::records::RemoteTargetSummary> HostDevice::list_targets() {
  if (desktop_) return {desktop_target()};
  proto::records::RemoteTargetSummary t;
  // A picture the bridge holds and nobody took yet counts: a controller bounds the pictures
  // it accepts by this size, so the placeholder's would shut out the producer's pictures.
  if (!paused_()) (void)media_.latest_rgba_frame("primary");
  const auto [width, height] = media_.picture_size();
  t.resolution = {width, height};
  t.refresh_rate = 90;
  t.capabilities = proto::records::TargetCapabilities::for_physical_android_phone(t.refresh_rate);
  input_counted_only(t.capabilities);
  t.capabilities.mcp = current_mcp_capabilities();
  t.id = "primary";
  t.name = settings_.host_name();
  t.status = paused_() ? "stopped" : "online";
  t.android_api = 35;
  return {std::move(t)};
}

namespace {

bool is_desktop_target_id(std::string_view id) {
  return id == "primary" || (id.size() >= 8 && id.starts_with("display-"));
}

}  // namespace

proto::records::RemoteTargetSummary HostDevice::desktop_target() {
  using proto::records::RemoteNodeKind;
  const RemoteNodeKind kind = platform_ == "windows" ? RemoteNodeKind::WindowsDesktop
                              : platform_ == "macos" ? RemoteNodeKind::MacOsDesktop
                                                     : RemoteNodeKind::LinuxDesktop;
  std::optional<proto::records::TerminalTargetCapabilities> terminal;
  if (settings_.get(&PersistedHostSecuritySettings::allow_remote_terminal)) {
    terminal = proto::records::TerminalTargetCapabilities::for_node_kind(kind, settings_.filesystem_scope());
    terminal->known_paths = srv::detect_known_user_paths();
    terminal->supports_tcp_tunnel = true;
    terminal->tcp_tunnel_scope = "routable";
  }
  proto::records::RemoteTargetSummary t;
  t.capabilities = proto::records::TargetCapabilities::for_desktop_host(kind, 1, 60);
  input_counted_only(t.capabilities);
  t.capabilities.terminal = std::move(terminal);
  t.capabilities.mcp = current_mcp_capabilities();
  t.resolution = {1920, 1080};
  t.refresh_rate = 60;
  // A Linux desktop without a running capture has nothing to show or steer.
  if (kind == RemoteNodeKind::LinuxDesktop && !platform::bridge::is_capturing()) {
    auto& media = t.capabilities.media;
    media.codecs.clear();
    media.max_refresh_rate = 0;
    auto& input = t.capabilities.input;
    input.multitouch_slots = 0;
    input.hid_keyboard = false;
    input.gamepad = false;
    input.relative_mouse = false;
    input.cursor_shape_sync = false;
    t.resolution = {0, 0};
    t.refresh_rate = 0;
  }
  t.id = "display-0";
  t.name = settings_.host_name() + " \u00b7 Display 1";
  t.status = paused_() ? "stopped" : "online";
  return t;
}

proto::records::McpTargetCapabilities HostDevice::current_mcp_capabilities() {
  const bool capturing = platform::bridge::is_capturing();
  const PersistedHostSecuritySettings s = settings_.snapshot().stored;
  proto::records::McpTargetCapabilities c;
  c.mcp_allowed = s.mcp_allowed;
  // A platform without terminals runs no command for an agent, whatever the switch says.
  c.allow_terminal_exec = s.mcp_allow_terminal_exec && !proto::records::platform_offers_no_terminals(platform_);
  c.allow_file_read = s.mcp_allow_file_read;
  c.allow_file_write = s.mcp_allow_file_write;
  c.allow_screen_capture = capturing && s.mcp_allow_screen_capture;
  c.screen_shared = capturing;
  c.allow_gui_input = s.mcp_allow_gui_input;
  c.supports_input_ack = true;
  c.supports_a11y_tree = (platform_ == "windows" || platform_ == "macos") && s.mcp_allow_screen_capture;
  c.supports_system_lock = platform_ == "windows" || platform_ == "macos" || platform_ == "android";
  c.supports_action_sequence = true;
  if (capturing) {
    c.missing_permissions_hint = std::string(kInputCountedHint);
  } else {
    if (platform_ == "macos") {
      c.missing_permissions_hint =
          "macOS System Settings -> Privacy & Security: grant Screen Recording and Accessibility for GUI "
          "screen/input control (Remote Terminal & File Transfer remain available)";
    } else if (platform_ == "linux") {
      c.missing_permissions_hint =
          "Linux desktop: screen capture inactive (install libX11 or grim) (Remote Terminal & File Transfer remain "
          "available)";
    } else {
      c.missing_permissions_hint = "OS screen capture or input permission not granted";
    }
  }
  return c;
}

Result<void> HostDevice::start_target(std::string_view target_id) {
  if (paused_()) return fail(std::string(kHostPausedCode));
  if (desktop_) {
    if (!is_desktop_target_id(target_id)) return fail("unknown desktop display " + std::string(target_id));
    return {};
  }
  if (target_id != "primary") return fail("unknown agent target " + std::string(target_id));
  return {};
}

Result<void> HostDevice::stop_target(std::string_view target_id) {
  if (desktop_) {
    if (!is_desktop_target_id(target_id)) return fail("unknown desktop display " + std::string(target_id));
    return {};
  }
  if (target_id != "primary") return fail("unknown agent target " + std::string(target_id));
  blackout_enabled_ = false;
  return {};
}

Result<std::string> HostDevice::clone_target(std::string_view, std::optional<std::string_view>) {
  return fail("physical_device_clone_unsupported");
}

}  // namespace tavo::app
