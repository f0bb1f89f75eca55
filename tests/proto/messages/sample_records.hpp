#pragma once
// Representative records shared by the writer, text-form and bench fixtures.

#include <string>
#include <string_view>

#include "proto/messages/event.hpp"

namespace tavo::proto::messages::sample {

using records::VideoFrameCodec;

/// "OpenTcpTunnel" -> "open_tcp_tunnel".
inline std::string snake_case(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

inline records::RemoteTargetSummary phone_target() {
  return {.id = "primary",
          .name = "iPhone",
          .status = "online",
          .resolution = {1170, 2532},
          .refresh_rate = 120,
          .capabilities = {.node_kind = records::RemoteNodeKind::AndroidDevice,
                           .media = {.codecs = {VideoFrameCodec::HevcAnnexB,
                                                VideoFrameCodec::H264AnnexB,
                                                VideoFrameCodec::ZlibRgb565,
                                                VideoFrameCodec::ZlibRgba},
                                     .supports_audio_capture = true,
                                     .max_refresh_rate = 120},
                           .input = {.multitouch_slots = 10, .hid_keyboard = true, .gamepad = true},
                           .transfer = {.clipboard_sync = true, .chunked_file_transfer = true},
                           .android = records::AndroidTargetCapabilities{
                               .split_apks_install = true,
                               .launch_package = true,
                               .supports_amoled_blackout_keepawake = true}},
          .battery_percent = 0};
}

inline records::RemoteTargetSummary desktop_target() {
  return {.id = "display-0",
          .name = "box \u00b7 Display 1",
          .status = "online",
          .resolution = {1920, 1080},
          .refresh_rate = 60,
          .capabilities = {
              .node_kind = records::RemoteNodeKind::LinuxDesktop,
              .media = {.codecs = {VideoFrameCodec::HevcAnnexB, VideoFrameCodec::H264AnnexB,
                                   VideoFrameCodec::ZlibRgb565, VideoFrameCodec::ZlibRgba,
                                   VideoFrameCodec::RawRgba},
                        .max_refresh_rate = 60},
              .input = {.hid_keyboard = true, .relative_mouse = true, .cursor_shape_sync = true},
              .transfer = {.clipboard_sync = true, .chunked_file_transfer = true},
              .desktop = records::DesktopTargetCapabilities{.monitor_count = 1,
                                                            .supports_session_lock = true,
                                                            .supports_virtual_display = true},
              .terminal =
                  records::TerminalTargetCapabilities{
                      .pty_backend = "unix_pty",
                      .available_shells = {"bash", "zsh", "sh"},
                      .default_shell = "bash",
                      .supports_session_persistence = true,
                      .supports_exec_command = true,
                      .supports_loopback_tunnel = true,
                      .filesystem_scope = "user_home",
                      .supports_local_co_view = true,
                      .supports_tcp_tunnel = true,
                      .tcp_tunnel_scope = "routable",
                      .known_paths = records::KnownUserPaths{.home = "/home/u",
                                                             .desktop = "/home/u/Desktop",
                                                             .downloads = "/home/u/Downloads",
                                                             .temp = "/tmp"}},
              .mcp = records::McpTargetCapabilities{.supports_input_ack = true,
                                                    .supports_system_lock = true,
                                                    .supports_action_sequence = true}}};
}

inline records::RemoteTerminalSummary terminal() {
  return {.term_id = "term-0123456789ab",
          .shell = "bash",
          .foreground_cmd = "bash",
          .cwd = "/home/u",
          .pid = 4242,
          .cols = 80,
          .rows = 24,
          .state = "idle_shell",
          .current_offset = 1024,
          .created_at_ms = 1700000000000,
          .attached_viewers = 1};
}

inline records::RemoteSystemTelemetry telemetry(float cpu_usage_pct) {
  return {.os_name = "ios",
          .arch = "aarch64",
          .hostname = "tavo-host",
          .cpu_cores = 6,
          .cpu_usage_pct = cpu_usage_pct,
          .active_terminals = 2};
}

inline evt::Welcome welcome() {
  return {.host_id = "h-1",
          .host_name = "Mac",
          .host_platform = "macos",
          .protocol_version = 1,
          .targets = {phone_target()},
          .udp_port = 17583,
          .udp_key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
          .reconnect_ticket = "rt-secret-ticket-value",
          .network_profile = records::DynamicNetworkProfile{},
          .host_identity_pubkey_hex = "ab",
          .host_transcript_sig_hex = "cd",
          .trusted_device_enrolled = true};
}

}  // namespace tavo::proto::messages::sample
