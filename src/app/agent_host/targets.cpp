// This device as a target: its one target entry (a phone's screen, or a desktop's display
// with its terminal capabilities; either with its MCP switches), and what the controller may
// do with it.
#include "app/agent_host/local_agent_host.hpp"
#include "platform/device_bridge.hpp"
#include "remote/server/path_env.hpp"

namespace tavo::app {

std::vector<proto::records::RemoteTargetSummary> LocalAgentHostBackend::list_targets() {
  if (desktop_) return {desktop_target()};
  proto::records::RemoteTargetSummary t;
  // A picture the bridge holds and nobody took yet counts: a controller bounds the pictures
  // it accepts by this size, so the placeholder's would shut out the producer's pictures.
  if (!paused()) (void)media_.latest_rgba_frame("primary");
  const auto [width, height] = media_.picture_size();
  t.resolution = {width, height};
  t.refresh_rate = 90;
  t.capabilities = proto::records::TargetCapabilities::for_physical_android_phone(t.refresh_rate);
  t.capabilities.mcp = current_mcp_capabilities();
  t.id = "primary";
  t.name = current_host_name();
  t.status = paused() ? "stopped" : "online";
  t.android_api = 35;
  return {std::move(t)};
}

namespace {

bool is_desktop_target_id(std::string_view id) {
  return id == "primary" || (id.size() >= 8 && id.starts_with("display-"));
}

}  // namespace

proto::records::RemoteTargetSummary LocalAgentHostBackend::desktop_target() {
  using proto::records::RemoteNodeKind;
  const RemoteNodeKind kind = platform_ == "windows" ? RemoteNodeKind::WindowsDesktop
                              : platform_ == "macos" ? RemoteNodeKind::MacOsDesktop
                                                     : RemoteNodeKind::LinuxDesktop;
  std::optional<proto::records::TerminalTargetCapabilities> terminal;
  if (settings_.get(&PersistedHostSecuritySettings::allow_remote_terminal)) {
    terminal = proto::records::TerminalTargetCapabilities::for_node_kind(kind, current_filesystem_scope());
    terminal->known_paths = srv::detect_known_user_paths();
    terminal->supports_tcp_tunnel = true;
    terminal->tcp_tunnel_scope = "routable";
  }
  proto::records::RemoteTargetSummary t;
  t.capabilities = proto::records::TargetCapabilities::for_desktop_host(kind, 1, 60);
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
  t.name = current_host_name() + " \u00b7 Display 1";
  t.status = paused() ? "stopped" : "online";
  return t;
}

Result<void> LocalAgentHostBackend::start_target(std::string_view target_id) {
  if (paused()) return fail("agent_shield_paused");
  if (desktop_) {
    if (!is_desktop_target_id(target_id)) return fail("unknown desktop display " + std::string(target_id));
    return {};
  }
  if (target_id != "primary") return fail("unknown agent target " + std::string(target_id));
  return {};
}

Result<void> LocalAgentHostBackend::stop_target(std::string_view target_id) {
  if (desktop_) {
    if (!is_desktop_target_id(target_id)) return fail("unknown desktop display " + std::string(target_id));
    return {};
  }
  if (target_id != "primary") return fail("unknown agent target " + std::string(target_id));
  blackout_enabled_ = false;
  return {};
}

Result<std::string> LocalAgentHostBackend::clone_target(std::string_view, std::optional<std::string_view>) {
  return fail("physical_device_clone_unsupported");
}

}  // namespace tavo::app
