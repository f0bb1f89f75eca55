#include "proto/messages/text_form.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>

#include "proto/messages/sample_records.hpp"

namespace tavo::proto::messages {
namespace {

using namespace sample;

struct TextFormCase {
  TrpRpcMessage message;
  std::string_view text;
};

// A plain array: a std::vector built from an initializer list of these variant rows makes
// the compiler's overload search explode.
const std::span<const TextFormCase> text_form_cases() {
  static const TextFormCase kCases[] = {
      {TrpRpcMessage(evt::Error{.code = "x", .message = "y"}), R"(Error { code: "x", message: "y" })"},
      // An absent optional prints as None although the JSON form leaves the key out.
      {TrpRpcMessage(evt::TcpTunnelOpened{.stream_id = 9}),
       "TcpTunnelOpened { stream_id: 9, resolved_addr: None }"},
      {TrpRpcMessage(evt::TcpTunnelOpened{.stream_id = 9, .resolved_addr = "[::1]:22"}),
       R"(TcpTunnelOpened { stream_id: 9, resolved_addr: Some("[::1]:22") })"},
      {TrpRpcMessage(evt::TargetsSnapshot{}), "TargetsSnapshot { targets: [] }"},
      // Pairs print in parentheses, nested records with their type name.
      {TrpRpcMessage(evt::DisplayModes{.target_id = "primary",
                                       .current = {1920, 1080},
                                       .original = {3840, 2160},
                                       .modes = {{.width = 1920, .height = 1080},
                                                 {.width = 3840, .height = 2160, .is_native = true}}}),
       R"(DisplayModes { target_id: "primary", current: (1920, 1080), original: (3840, 2160), modes: [DisplayResolutionOption { width: 1920, height: 1080, is_native: false }, DisplayResolutionOption { width: 3840, height: 2160, is_native: true }] })"},
      // Escapes keep the form on one line; printable non-ASCII stays as it is.
      {TrpRpcMessage(evt::ClipboardData{
           .target_id = "p",
           .text = std::string("l1\nl2\r\t\"q\" \\ ") + '\0' +
                   "\x07 \xc3\xa9 e\xcc\x81 \xe2\x80\x8b \xc2\xa0 \xe4\xb8\xad \xf0\x9f\x98\x80 \xff end '"}),
       R"(ClipboardData { target_id: "p", text: "l1\nl2\r\t\"q\" \\ \0\u{7} )"
       "\xc3\xa9 e"
       R"(\u{301} \u{200b} \u{a0} )"
       "\xe4\xb8\xad \xf0\x9f\x98\x80"
       " \xef\xbf\xbd"
       R"( end '" })"},
      {TrpRpcMessage(evt::TerminalExited{
           .target_id = "host", .term_id = "term-1", .term_num = 2, .reason = "closed"}),
       R"(TerminalExited { target_id: "host", term_id: "term-1", term_num: 2, exit_code: None, reason: "closed" })"},
      {TrpRpcMessage(evt::ExecCommandResult{.req_tag = "t", .exit_code = -1, .stdout_text = "a\n"}),
       R"(ExecCommandResult { req_tag: "t", exit_code: Some(-1), timed_out: false, stdout: "a\n", stderr: "", truncated: false, duration_ms: 0 })"},
      {TrpRpcMessage(evt::UiTreeSnapshot{
           .target_id = "d",
           .nodes = {{.id = "n", .role = "button", .bounds = {-5, 10, 80, 24}, .depth = 255}}}),
       R"(UiTreeSnapshot { target_id: "d", root_window: "", monitor_width: 0, monitor_height: 0, nodes: [UiNodeSummary { id: "n", role: "button", title: "", value: "", bounds: [-5, 10, 80, 24], enabled: false, focused: false, clickable: false, depth: 255 }], truncated: false })"},
      {TrpRpcMessage(evt::FileStat{.target_id = "d",
                                   .exists = true,
                                   .entry = records::RemoteFileEntry{.name = "etc", .path = "/etc", .is_dir = true}}),
       R"(FileStat { target_id: "d", exists: true, entry: Some(RemoteFileEntry { name: "etc", path: "/etc", is_dir: true, size_bytes: 0, modified_ms: 0 }) })"},
      // Enumerations print their member names; optional records print as Some(..) or None.
      {TrpRpcMessage(evt::TargetsSnapshot{.targets = {phone_target()}}),
       R"(TargetsSnapshot { targets: [RemoteTargetSummary { id: "primary", name: "iPhone", status: "online", resolution: (1170, 2532), refresh_rate: 120, android_api: None, capabilities: TargetCapabilities { node_kind: AndroidDevice, media: MediaCapabilities { codecs: [HevcAnnexB, H264AnnexB, ZlibRgb565, ZlibRgba], supports_yuv444: false, supports_audio_capture: true, max_refresh_rate: 120 }, input: InputCapabilities { multitouch_slots: 10, hid_keyboard: true, gamepad: true, relative_mouse: false, cursor_shape_sync: false }, transfer: TransferCapabilities { clipboard_sync: true, chunked_file_transfer: true }, android: Some(AndroidTargetCapabilities { silent_apk_install: false, split_apks_install: true, launch_package: true, supports_root_su: false, supports_vm_lifecycle: false, supports_vm_hardware_ctl: false, supports_amoled_blackout_keepawake: true }), desktop: None, terminal: None, mcp: None }, battery_percent: Some(0) }] })"},
      {TrpRpcMessage(evt::SystemTelemetry{.target_id = "h", .telemetry = telemetry(12.5f)}),
       R"(SystemTelemetry { target_id: "h", telemetry: RemoteSystemTelemetry { os_name: "ios", arch: "aarch64", hostname: "tavo-host", uptime_secs: 0, cpu_cores: 6, cpu_usage_pct: 12.5, mem_total_bytes: 0, mem_used_bytes: 0, disk_total_bytes: 0, disk_free_bytes: 0, active_terminals: 2, screen_locked: false } })"},
      // Session keys and tickets show only a short prefix and their length; the
      // identity key and signature are public and print whole.
      {TrpRpcMessage(evt::Welcome{.host_id = "h",
                                  .host_name = "n",
                                  .host_platform = "ios",
                                  .protocol_version = 1,
                                  .udp_port = 17583,
                                  .udp_key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                                  .reconnect_ticket = "tiny",
                                  .host_identity_pubkey_hex = "ab",
                                  .host_transcript_sig_hex = "cd"}),
       R"(Welcome { host_id: "h", host_name: "n", host_platform: "ios", protocol_version: 1, targets: [], udp_port: Some(17583), udp_key_hex: Some("0011…" (64 bytes)), reconnect_ticket: Some("…" (4 bytes)), network_profile: None, host_identity_pubkey_hex: Some("ab"), host_transcript_sig_hex: Some("cd"), trusted_device_enrolled: false })"},
  };
  return kCases;
}

TEST(EventTextForm, PrintsEveryFieldOnOneLine) {
  for (const auto& c : text_form_cases()) {
    SCOPED_TRACE(c.text);
    const std::string text = event_text_form(c.message);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(EventTextForm, NeverShowsTheWholeSessionKeyOrTicket) {
  const evt::Welcome w = welcome();
  const std::string text = event_text_form(w);
  EXPECT_EQ(text.find(*w.udp_key_hex), std::string::npos);
  EXPECT_EQ(text.find(*w.reconnect_ticket), std::string::npos);
  EXPECT_NE(text.find(R"(reconnect_ticket: Some("rt-s…" (22 bytes)))"), std::string::npos);
  EXPECT_NE(text.find("network_profile: Some(DynamicNetworkProfile { revision: 1, profile_label: "
                      "\"balanced_default\", "),
            std::string::npos);
  EXPECT_NE(text.find("preferred_cloud_base_url: None, fallback_cloud_base_urls: [] })"),
            std::string::npos);
}

TEST(DebugText, FloatsLookLikeNumbersOfTheirOwnWidth) {
  struct TextFormCase {
    double value;
    std::string_view text;
  };
  const TextFormCase cases[] = {
      {12.5, "12.5"}, {3.0, "3.0"},   {0.0, "0.0"},  {-2.0, "-2.0"},   {1e20, "1e20"},
      {1.5e-5, "1.5e-5"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_debug_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string f;
  append_debug_float(f, 0.1f);
  EXPECT_EQ(f, "0.1");
}

}  // namespace
}  // namespace tavo::proto::messages
