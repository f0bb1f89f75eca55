/*
 * Defines the records that describe what a target can do and, for each, the table that ties its
 * members to their keys in JSON. A TargetCapabilities holds the media, input and transfer records
 * directly, and the android, desktop, terminal and MCP records as optionals that are empty when
 * the target has no such side. The presets return complete values that a host can adjust
 * afterwards. A new member needs a place in its struct and a line in its table, and in the structs
 * that capabilities.cpp fills by position it also shifts every value after it.
 */
#pragma once
// What one target can do: the capability set and its member records, with the presets
// that hosts start from when they list their targets (capabilities.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "proto/records/entries.hpp"
#include "proto/records/enums.hpp"

namespace tavo::proto::records {

// Filled by position in the presets. The two flags are neighbours of the same type, so swapping
// them would compile and silently exchange their meaning.
struct MediaCapabilities {
  // Empty for a target without video, such as a headless Linux host; the presets that fill it
  // start with HEVC.
  std::vector<VideoFrameCodec> codecs;
  bool supports_yuv444 = false;
  bool supports_audio_capture = false;
  // In Hz. Zero appears for Linux servers and for desktop hosts given a rate of 0; the other
  // presets give at least 30.
  std::uint32_t max_refresh_rate = 0;

  friend bool operator==(const MediaCapabilities&, const MediaCapabilities&) = default;
};

// The defaults describe a target that takes no input at all; the Linux server and HarmonyOS phone
// presets leave them untouched.
struct InputCapabilities {
  // The number of touch points at once: the presets use 10 where touch is offered and 0 elsewhere.
  std::uint8_t multitouch_slots = 0;
  bool hid_keyboard = false;
  bool gamepad = false;
  bool relative_mouse = false;
  bool cursor_shape_sync = false;

  friend bool operator==(const InputCapabilities&, const InputCapabilities&) = default;
};

// The two abilities are independent: a Linux server takes files but has no clipboard sync, so its
// preset is {false, true}.
struct TransferCapabilities {
  bool clipboard_sync = false;
  bool chunked_file_transfer = false;

  friend bool operator==(const TransferCapabilities&, const TransferCapabilities&) = default;
};

// Seven flags in a row that the presets set by position, so a new one belongs at the end; put in
// the middle, it would move the later values onto the wrong members without a compile error.
struct AndroidTargetCapabilities {
  bool silent_apk_install = false;
  bool split_apks_install = false;
  bool launch_package = false;
  // For VM instances this follows the caller's `root_enabled`; the physical phone preset sets it
  // to false.
  bool supports_root_su = false;
  bool supports_vm_lifecycle = false;
  bool supports_vm_hardware_ctl = false;
  bool supports_amoled_blackout_keepawake = false;

  friend bool operator==(const AndroidTargetCapabilities&,
                         const AndroidTargetCapabilities&) = default;
};

// Present for desktop hosts and for HarmonyOS desktops, which fill in only the monitor count and
// leave every flag false.
struct DesktopTargetCapabilities {
  // Zero is only the value of an untouched record; the presets raise 0 to 1, even for a headless
  // host.
  std::uint8_t monitor_count = 0;
  bool supports_session_lock = false;
  // True only for the WindowsDesktop kind, since UAC is a Windows mechanism.
  bool supports_uac_elevation = false;
  bool is_virtual = false;
  bool supports_virtual_display = false;

  friend bool operator==(const DesktopTargetCapabilities&,
                         const DesktopTargetCapabilities&) = default;
};

/// The value `tcp_tunnel_scope` takes when a reader finds the key absent.
inline constexpr std::string_view kDefaultTcpTunnelScope = "disabled";
// The same value as an owned string, for callers that need a std::string and not a view.
std::string default_tcp_tunnel_scope();

// Made by `for_node_kind` and stored by the desktop host and Linux server presets; the other
// presets leave the terminal absent.
struct TerminalTargetCapabilities {
  std::string pty_backend;
  // The preset puts the default shell first: zsh leads on macOS, bash on Linux, powershell on
  // Windows.
  std::vector<std::string> available_shells;
  std::string default_shell;
  bool supports_session_persistence = false;
  bool supports_exec_command = false;
  bool supports_loopback_tunnel = false;
  // Free text to this record: the desktop preset writes "user_home", the server preset passes on
  // what its caller gives.
  std::string filesystem_scope;
  bool mux_available = false;
  // Kept apart from `mux_available`; the type does not tie the two together, so whoever sets one
  // has to keep the other in step.
  std::optional<std::string> mux_version;
  bool supports_local_co_view = false;
  // The preset derives `tcp_tunnel_scope` from this flag once. Changing the flag later does not
  // update the text, so both have to be changed together.
  bool supports_tcp_tunnel = false;
  // Starts from the same constant as the table's fallback, so a default record and one read
  // without the key agree.
  std::string tcp_tunnel_scope{kDefaultTcpTunnelScope};
  std::optional<KnownUserPaths> known_paths;

  /// The terminal preset of a node kind: backend, shells, co-view and TCP tunnels by kind;
  /// persistence, one-shot commands and loopback tunnels on; no multiplexer, no known
  /// paths; `filesystem_scope` a copy of the given text, unchecked.
  static TerminalTargetCapabilities for_node_kind(RemoteNodeKind kind,
                                                  std::string_view filesystem_scope);

  friend bool operator==(const TerminalTargetCapabilities&,
                         const TerminalTargetCapabilities&) = default;
};

// Two sorts of flags: the allow_ members and `mcp_allowed` are grants, the supports_ members say
// what the target is able to do. A desktop host preset has abilities but no grants.
struct McpTargetCapabilities {
  // False by default, like every grant, so a preset or caller has to switch permission on
  // explicitly.
  bool mcp_allowed = false;
  bool allow_terminal_exec = false;
  bool allow_file_read = false;
  bool allow_file_write = false;
  bool allow_screen_capture = false;
  bool allow_gui_input = false;
  bool supports_input_ack = false;
  bool supports_a11y_tree = false;
  bool supports_system_lock = false;
  bool supports_unlock_channel = false;
  bool supports_action_sequence = false;
  // Carried over by the Linux server preset; the desktop and VM presets leave it empty.
  std::optional<std::string> missing_permissions_hint;
  /// Whether the host shares its screen now (absent from hosts that do not say): with it,
  /// an agent tells a screen right that is switched off from a screen that is not shared.
  std::optional<bool> screen_shared;

  friend bool operator==(const McpTargetCapabilities&, const McpTargetCapabilities&) = default;
};

// The whole answer for one target. An absent optional and a present record with every flag off are
// different values: both comparison and the written form tell them apart.
struct TargetCapabilities {
  // Value-initialised so that it is never indeterminate; each preset overwrites it first.
  RemoteNodeKind node_kind{};
  MediaCapabilities media;
  InputCapabilities input;
  TransferCapabilities transfer;
  std::optional<AndroidTargetCapabilities> android;
  std::optional<DesktopTargetCapabilities> desktop;
  // Set for desktop hosts and Linux servers only. A VM instance has an MCP record but no terminal.
  std::optional<TerminalTargetCapabilities> terminal;
  std::optional<McpTargetCapabilities> mcp;

  // Presets. Refresh rates are clamped: at most 30 gives 30, else at most the preset's
  // bound (144 for desktop hosts and VM instances, 120 for phones and HarmonyOS); a
  // monitor count of 0 counts as 1. They check nothing else and never fail.

  /// A desktop host of `kind`; "linux_desktop" at refresh rate 0 is headless (no video,
  /// no keyboard or pointer), and any kind keeps a refresh rate of 0 as 0.
  static TargetCapabilities for_desktop_host(RemoteNodeKind kind, std::uint8_t monitor_count,
                                             std::uint32_t refresh_rate);
  /// A headless Linux server: no video or input; keeps the hint and the first four grants
  /// of `mcp` and switches every other MCP field off.
  static TargetCapabilities for_linux_server(std::string_view filesystem_scope,
                                             const McpTargetCapabilities& mcp);
  // `root_enabled` affects only `supports_root_su`. A refresh rate of 0 becomes 30 here, unlike
  // for desktop hosts. MCP is allowed, without terminal execution.
  static TargetCapabilities for_tavovm_instance(bool root_enabled, std::uint32_t refresh_rate);
  // With `input_enabled` false the whole input record is off, while video, audio and file transfer
  // stay on. No terminal or MCP record is set.
  static TargetCapabilities for_harmonyos_desktop(std::uint8_t monitor_count,
                                                  std::uint32_t refresh_rate, bool input_enabled);
  // Offers ten touch slots, keyboard and gamepad, with an android record but no MCP record; a rate
  // of 144 is cut to 120.
  static TargetCapabilities for_physical_android_phone(std::uint32_t refresh_rate);
  // Media and transfer only: input stays off and all four optional records stay absent.
  static TargetCapabilities for_harmonyos_mobile_assist(std::uint32_t refresh_rate);

  // Compares the nested records member by member; two empty optionals are equal, an empty and a
  // filled one are not.
  friend bool operator==(const TargetCapabilities&, const TargetCapabilities&) = default;
};

}  // namespace tavo::proto::records

namespace tavo::json {

// The keys are spelled out apart from the member names, so renaming a member leaves the JSON
// unchanged, while editing a string here changes what peers see.
template <>
inline constexpr auto record_fields<proto::records::MediaCapabilities> = FieldTable{
    required("codecs", &proto::records::MediaCapabilities::codecs),
    required("supports_yuv444", &proto::records::MediaCapabilities::supports_yuv444),
    required("supports_audio_capture", &proto::records::MediaCapabilities::supports_audio_capture),
    required("max_refresh_rate", &proto::records::MediaCapabilities::max_refresh_rate),
};
// The name that stands in front of the fields in the record's one-line text form.
template <>
inline constexpr std::string_view record_name<proto::records::MediaCapabilities> = "MediaCapabilities";

// Table order is the order of the values in the array form, so moving a line changes the format
// even though the keys stay the same.
template <>
inline constexpr auto record_fields<proto::records::InputCapabilities> = FieldTable{
    required("multitouch_slots", &proto::records::InputCapabilities::multitouch_slots),
    required("hid_keyboard", &proto::records::InputCapabilities::hid_keyboard),
    required("gamepad", &proto::records::InputCapabilities::gamepad),
    required("relative_mouse", &proto::records::InputCapabilities::relative_mouse),
    required("cursor_shape_sync", &proto::records::InputCapabilities::cursor_shape_sync),
};
template <>
inline constexpr std::string_view record_name<proto::records::InputCapabilities> = "InputCapabilities";

template <>
inline constexpr auto record_fields<proto::records::TransferCapabilities> = FieldTable{
    required("clipboard_sync", &proto::records::TransferCapabilities::clipboard_sync),
    required("chunked_file_transfer", &proto::records::TransferCapabilities::chunked_file_transfer),
};
template <>
inline constexpr std::string_view record_name<proto::records::TransferCapabilities> =
    "TransferCapabilities";

// All seven are required: the table gives no fallback, so a writer that omits one is not covered
// by the member's false initialiser.
template <>
inline constexpr auto record_fields<proto::records::AndroidTargetCapabilities> = FieldTable{
    required("silent_apk_install", &proto::records::AndroidTargetCapabilities::silent_apk_install),
    required("split_apks_install", &proto::records::AndroidTargetCapabilities::split_apks_install),
    required("launch_package", &proto::records::AndroidTargetCapabilities::launch_package),
    required("supports_root_su", &proto::records::AndroidTargetCapabilities::supports_root_su),
    required("supports_vm_lifecycle", &proto::records::AndroidTargetCapabilities::supports_vm_lifecycle),
    required("supports_vm_hardware_ctl",
             &proto::records::AndroidTargetCapabilities::supports_vm_hardware_ctl),
    required("supports_amoled_blackout_keepawake",
             &proto::records::AndroidTargetCapabilities::supports_amoled_blackout_keepawake),
};
template <>
inline constexpr std::string_view record_name<proto::records::AndroidTargetCapabilities> =
    "AndroidTargetCapabilities";

// The last two have a fallback and stand at the end, so that input without them still reads, with
// both false. A further field of that sort goes after them, not between the required ones.
template <>
inline constexpr auto record_fields<proto::records::DesktopTargetCapabilities> = FieldTable{
    required("monitor_count", &proto::records::DesktopTargetCapabilities::monitor_count),
    required("supports_session_lock", &proto::records::DesktopTargetCapabilities::supports_session_lock),
    required("supports_uac_elevation",
             &proto::records::DesktopTargetCapabilities::supports_uac_elevation),
    defaulted("is_virtual", &proto::records::DesktopTargetCapabilities::is_virtual, false),
    defaulted("supports_virtual_display",
              &proto::records::DesktopTargetCapabilities::supports_virtual_display, false),
};
template <>
inline constexpr std::string_view record_name<proto::records::DesktopTargetCapabilities> =
    "DesktopTargetCapabilities";

// The first seven are required, the last six defaulted. The two optionals, `mux_version` and
// `known_paths`, need no fallback value because they read as none.
template <>
inline constexpr auto record_fields<proto::records::TerminalTargetCapabilities> = FieldTable{
    required("pty_backend", &proto::records::TerminalTargetCapabilities::pty_backend),
    required("available_shells", &proto::records::TerminalTargetCapabilities::available_shells),
    required("default_shell", &proto::records::TerminalTargetCapabilities::default_shell),
    required("supports_session_persistence",
             &proto::records::TerminalTargetCapabilities::supports_session_persistence),
    required("supports_exec_command", &proto::records::TerminalTargetCapabilities::supports_exec_command),
    required("supports_loopback_tunnel",
             &proto::records::TerminalTargetCapabilities::supports_loopback_tunnel),
    required("filesystem_scope", &proto::records::TerminalTargetCapabilities::filesystem_scope),
    defaulted("mux_available", &proto::records::TerminalTargetCapabilities::mux_available, false),
    defaulted("mux_version", &proto::records::TerminalTargetCapabilities::mux_version),
    defaulted("supports_local_co_view", &proto::records::TerminalTargetCapabilities::supports_local_co_view,
              false),
    defaulted("supports_tcp_tunnel", &proto::records::TerminalTargetCapabilities::supports_tcp_tunnel,
              false),
    defaulted("tcp_tunnel_scope", &proto::records::TerminalTargetCapabilities::tcp_tunnel_scope,
              proto::records::kDefaultTcpTunnelScope),
    defaulted("known_paths", &proto::records::TerminalTargetCapabilities::known_paths),
};
template <>
inline constexpr std::string_view record_name<proto::records::TerminalTargetCapabilities> =
    "TerminalTargetCapabilities";

// The six grants are required, so permission is always stated; the support flags, the hint and the
// sharing state may be absent. An absent flag reads as false, while an absent `screen_shared`
// stays unset, which differs from a stated false.
template <>
inline constexpr auto record_fields<proto::records::McpTargetCapabilities> = FieldTable{
    required("mcp_allowed", &proto::records::McpTargetCapabilities::mcp_allowed),
    required("allow_terminal_exec", &proto::records::McpTargetCapabilities::allow_terminal_exec),
    required("allow_file_read", &proto::records::McpTargetCapabilities::allow_file_read),
    required("allow_file_write", &proto::records::McpTargetCapabilities::allow_file_write),
    required("allow_screen_capture", &proto::records::McpTargetCapabilities::allow_screen_capture),
    required("allow_gui_input", &proto::records::McpTargetCapabilities::allow_gui_input),
    defaulted("supports_input_ack", &proto::records::McpTargetCapabilities::supports_input_ack, false),
    defaulted("supports_a11y_tree", &proto::records::McpTargetCapabilities::supports_a11y_tree, false),
    defaulted("supports_system_lock", &proto::records::McpTargetCapabilities::supports_system_lock, false),
    defaulted("supports_unlock_channel", &proto::records::McpTargetCapabilities::supports_unlock_channel,
              false),
    defaulted("supports_action_sequence",
              &proto::records::McpTargetCapabilities::supports_action_sequence, false),
    defaulted("missing_permissions_hint", &proto::records::McpTargetCapabilities::missing_permissions_hint),
    defaulted("screen_shared", &proto::records::McpTargetCapabilities::screen_shared),
};
template <>
inline constexpr std::string_view record_name<proto::records::McpTargetCapabilities> =
    "McpTargetCapabilities";

// `android` and `desktop` are written as null when absent and hold their places in the
// array form; `terminal` and `mcp` are left out when absent and may be cut off there.
// (An optional member that is `defaulted` reads as none when absent, null, or cut off.)
template <>
inline constexpr auto record_fields<proto::records::TargetCapabilities> = FieldTable{
    required("node_kind", &proto::records::TargetCapabilities::node_kind),
    required("media", &proto::records::TargetCapabilities::media),
    required("input", &proto::records::TargetCapabilities::input),
    required("transfer", &proto::records::TargetCapabilities::transfer),
    optional("android", &proto::records::TargetCapabilities::android).written_as_null_when_absent(),
    optional("desktop", &proto::records::TargetCapabilities::desktop).written_as_null_when_absent(),
    defaulted("terminal", &proto::records::TargetCapabilities::terminal),
    defaulted("mcp", &proto::records::TargetCapabilities::mcp),
};
template <>
inline constexpr std::string_view record_name<proto::records::TargetCapabilities> = "TargetCapabilities";

// One line for each record with a table above. They follow the tables because a template
// specialisation has to be declared before the first use that would instantiate it.
TAVO_DECLARE_RECORD_READER(proto::records::MediaCapabilities);
TAVO_DECLARE_RECORD_READER(proto::records::InputCapabilities);
TAVO_DECLARE_RECORD_READER(proto::records::TransferCapabilities);
TAVO_DECLARE_RECORD_READER(proto::records::AndroidTargetCapabilities);
TAVO_DECLARE_RECORD_READER(proto::records::DesktopTargetCapabilities);
TAVO_DECLARE_RECORD_READER(proto::records::TerminalTargetCapabilities);
TAVO_DECLARE_RECORD_READER(proto::records::McpTargetCapabilities);
TAVO_DECLARE_RECORD_READER(proto::records::TargetCapabilities);

}  // namespace tavo::json
