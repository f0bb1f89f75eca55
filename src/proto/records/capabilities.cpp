/*
 * Builds the capability sets that hosts start from, one function per sort of target. Each begins
 * with a default record, in which everything is off or absent, and fills in only what that target
 * offers. Small helpers supply the codec lists and clamp the numbers, and the terminal preset is
 * shared by desktop hosts and Linux servers. Many records are filled by position, so the member
 * order in the header decides what each value means.
 */
#include "proto/records/capabilities.hpp"

#include <algorithm>

namespace tavo::proto::records {

namespace {

using Codec = VideoFrameCodec;

std::vector<Codec> five_codecs() {
  return {Codec::HevcAnnexB, Codec::H264AnnexB, Codec::ZlibRgb565, Codec::ZlibRgba,
          Codec::RawRgba};
}

std::vector<Codec> four_codecs() {
  // The list of five_codecs without RawRgba; a change to the shared four has to be made in both.
  return {Codec::HevcAnnexB, Codec::H264AnnexB, Codec::ZlibRgb565, Codec::ZlibRgba};
}

// The lower limit wins first: with bound 144, 0 gives 30, 60 stays 60 and 165 gives 144.
std::uint32_t clamp_refresh(std::uint32_t hz, std::uint32_t bound) {
  return hz <= 30 ? 30 : std::min(hz, bound);
}

std::uint8_t at_least_one_monitor(std::uint8_t count) { return count <= 1 ? 1 : count; }

// HarmonyOsDesktop is not counted here, although it has a desktop record of its own.
bool is_desktop_kind(RemoteNodeKind kind) {
  return kind == RemoteNodeKind::WindowsDesktop || kind == RemoteNodeKind::MacOsDesktop ||
         kind == RemoteNodeKind::LinuxDesktop;
}

// The media of the phone-like presets: four codecs, audio, refresh clamped to 120.
MediaCapabilities mobile_media(std::uint32_t refresh_rate) {
  // By position: codecs, no YUV 4:4:4, audio capture on, refresh rate.
  return {four_codecs(), false, true, clamp_refresh(refresh_rate, 120)};
}

}  // namespace

std::string default_tcp_tunnel_scope() { return std::string(kDefaultTcpTunnelScope); }

TerminalTargetCapabilities TerminalTargetCapabilities::for_node_kind(
    RemoteNodeKind kind, std::string_view filesystem_scope) {
  // These Unix values are the starting point; the switch changes only what differs, so the kinds
  // that just break keep them, with no TCP tunnel.
  TerminalTargetCapabilities t;
  t.pty_backend = "unix_pty";
  t.available_shells = {"bash", "zsh", "sh"};
  t.default_shell = "bash";
  switch (kind) {
    case RemoteNodeKind::WindowsDesktop:
      t.pty_backend = "windows_conpty";
      t.available_shells = {"powershell", "pwsh", "cmd", "wsl"};
      t.default_shell = "powershell";
      t.supports_tcp_tunnel = true;
      break;
    case RemoteNodeKind::MacOsDesktop:
      t.available_shells = {"zsh", "bash", "sh"};
      t.default_shell = "zsh";
      t.supports_local_co_view = true;
      t.supports_tcp_tunnel = true;
      break;
    case RemoteNodeKind::LinuxDesktop:
      t.supports_local_co_view = true;
      t.supports_tcp_tunnel = true;
      break;
    case RemoteNodeKind::LinuxServer:
      t.supports_tcp_tunnel = true;
      break;
    case RemoteNodeKind::TavoVmInstance:
    case RemoteNodeKind::AndroidDevice:
    case RemoteNodeKind::HarmonyOsMobile:
    case RemoteNodeKind::HarmonyOsDesktop:
      break;
  }
  t.supports_session_persistence = true;
  t.supports_exec_command = true;
  t.supports_loopback_tunnel = true;
  t.filesystem_scope = std::string(filesystem_scope);
  // Has to follow the switch, which settles the flag; this keeps flag and scope text in agreement.
  t.tcp_tunnel_scope = t.supports_tcp_tunnel ? "routable" : "disabled";
  return t;
}

TargetCapabilities TargetCapabilities::for_desktop_host(RemoteNodeKind kind,
                                                        std::uint8_t monitor_count,
                                                        std::uint32_t refresh_rate) {
  // Only a Linux desktop can be headless. A Windows host at refresh rate 0 still lists five codecs
  // and a keyboard.
  const bool headless = kind == RemoteNodeKind::LinuxDesktop && refresh_rate == 0;
  TargetCapabilities c;
  c.node_kind = kind;
  c.media.codecs = headless ? std::vector<Codec>{} : five_codecs();
  c.media.supports_audio_capture =
      kind == RemoteNodeKind::WindowsDesktop || kind == RemoteNodeKind::MacOsDesktop;
  // Zero is tested first because clamp_refresh would turn it into 30.
  c.media.max_refresh_rate = refresh_rate == 0 ? 0 : clamp_refresh(refresh_rate, 144);
  c.input.hid_keyboard = !headless;
  c.input.relative_mouse = !headless;
  c.input.cursor_shape_sync = !headless;
  c.transfer = {true, true};
  // By position: monitor count, session lock, UAC elevation on Windows only, not virtual, virtual
  // display for the three desktop kinds.
  c.desktop = DesktopTargetCapabilities{at_least_one_monitor(monitor_count), true,
                                        kind == RemoteNodeKind::WindowsDesktop, false,
                                        is_desktop_kind(kind)};
  c.terminal = TerminalTargetCapabilities::for_node_kind(kind, "user_home");
  // Only support flags are set; `mcp_allowed` and all the allow_ grants stay false in this preset.
  McpTargetCapabilities mcp;
  mcp.supports_input_ack = true;
  mcp.supports_system_lock = true;
  mcp.supports_action_sequence = true;
  c.mcp = mcp;
  return c;
}

TargetCapabilities TargetCapabilities::for_linux_server(std::string_view filesystem_scope,
                                                        const McpTargetCapabilities& mcp) {
  // Media and input keep their defaults: no codecs, refresh rate 0, no touch slots.
  TargetCapabilities c;
  c.node_kind = RemoteNodeKind::LinuxServer;
  c.transfer = {false, true};
  c.terminal = TerminalTargetCapabilities::for_node_kind(RemoteNodeKind::LinuxServer,
                                                         filesystem_scope);
  // Copied field by field into a fresh record, so a field added to the type stays at its default
  // here until it is listed. `screen_shared` is therefore dropped.
  McpTargetCapabilities kept;
  kept.mcp_allowed = mcp.mcp_allowed;
  kept.allow_terminal_exec = mcp.allow_terminal_exec;
  kept.allow_file_read = mcp.allow_file_read;
  kept.allow_file_write = mcp.allow_file_write;
  kept.missing_permissions_hint = mcp.missing_permissions_hint;
  c.mcp = std::move(kept);
  return c;
}

TargetCapabilities TargetCapabilities::for_tavovm_instance(bool root_enabled,
                                                           std::uint32_t refresh_rate) {
  TargetCapabilities c;
  c.node_kind = RemoteNodeKind::TavoVmInstance;
  c.media = {five_codecs(), false, true, clamp_refresh(refresh_rate, 144)};
  // Ten touch slots, keyboard and gamepad; no relative mouse and no cursor shape sync.
  c.input = {10, true, true, false, false};
  c.transfer = {true, true};
  c.android = AndroidTargetCapabilities{true, true, true, root_enabled, true, true, false};
  // By position: terminal execution (second) and the unlock channel (tenth) are off, the other
  // flags on, no hint. `screen_shared` comes last, is not listed and stays unset.
  McpTargetCapabilities mcp{true, false, true, true, true, true, true, true, true, false, true,
                            std::nullopt};
  c.mcp = std::move(mcp);
  return c;
}

TargetCapabilities TargetCapabilities::for_harmonyos_desktop(std::uint8_t monitor_count,
                                                             std::uint32_t refresh_rate,
                                                             bool input_enabled) {
  TargetCapabilities c;
  c.node_kind = RemoteNodeKind::HarmonyOsDesktop;
  c.media = mobile_media(refresh_rate);
  // The cast is needed because braces refuse to narrow a run-time int to uint8_t. The gamepad
  // stays off even when input is enabled.
  c.input = {static_cast<std::uint8_t>(input_enabled ? 10 : 0), input_enabled, false,
             input_enabled, input_enabled};
  c.transfer = {true, true};
  c.desktop =
      DesktopTargetCapabilities{at_least_one_monitor(monitor_count), false, false, false, false};
  return c;
}

TargetCapabilities TargetCapabilities::for_physical_android_phone(std::uint32_t refresh_rate) {
  TargetCapabilities c;
  c.node_kind = RemoteNodeKind::AndroidDevice;
  c.media = mobile_media(refresh_rate);
  c.input = {10, true, true, false, false};
  c.transfer = {true, true};
  // Unlike the VM preset, no silent install, root or VM control; split packages, launching and the
  // blackout keep-awake are on.
  c.android = AndroidTargetCapabilities{false, true, true, false, false, false, true};
  return c;
}

TargetCapabilities TargetCapabilities::for_harmonyos_mobile_assist(std::uint32_t refresh_rate) {
  TargetCapabilities c;
  c.node_kind = RemoteNodeKind::HarmonyOsMobile;
  c.media = mobile_media(refresh_rate);
  c.transfer = {true, true};
  return c;
}

}  // namespace tavo::proto::records
