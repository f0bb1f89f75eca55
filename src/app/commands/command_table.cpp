#include "app/commands/command_table.hpp"

#include <array>
#include <bit>

namespace tavo::app::commands {
namespace {

// Each command as its signature: "key:kind" per payload argument ("?" after the kind:
// optional) and "@app", "@window" and the owners it uses ("@bookmarks", "@clients", ...,
// or "@state" for all of them) for handles, in reading order. Parsed and checked at
// compile time.
struct Entry {
  std::string_view name;
  CommandMode mode;
  std::string_view signature;
};

constexpr Entry kEntries[] = {
    {"get_build_flavor_info", CommandMode::sync, ""},
    {"set_local_device_name", CommandMode::async, "deviceName:text? @app @account @agent_host @data_dir"},
    {"get_account_session", CommandMode::sync, "@account"},
    {"sign_in_avantis_account", CommandMode::async, "email:text password:text? displayName:text? mode:text? cloudUrl:text? @state"},
    {"list_control_oauth_providers", CommandMode::async, "cloudUrl:text? @state"},
    {"start_control_app_sso_login", CommandMode::async, "@app providerHint:text? cloudUrl:text? @state"},
    {"poll_control_app_sso_login", CommandMode::async, "@app ticketId:text @state"},
    {"cancel_control_app_sso_login", CommandMode::sync, "@app_sso"},
    {"start_desktop_qr_login", CommandMode::async, "cloudUrl:text? @state"},
    {"poll_desktop_qr_login", CommandMode::async, "qrId:text @state"},
    {"scan_qr_login_uri", CommandMode::async, "qrUri:text @state"},
    {"confirm_qr_login_uri", CommandMode::async, "qrUri:text trustMode:text idleTimeoutMins:u32? @state"},
    {"create_device_enroll_token", CommandMode::async, "presetName:text? allowMcp:bool? @state"},
    {"expire_temporary_session", CommandMode::sync, "@state"},
    {"remote_sign_out_desktop_device", CommandMode::async, "targetDeviceId:text lanAddrs:text[]? @state"},
    {"refresh_cloud_session", CommandMode::async, "@state"},
    {"update_account_profile", CommandMode::async, "displayName:text? avatar:text? @state"},
    {"change_cloud_password", CommandMode::async, "currentPassword:text newPassword:text @account"},
    {"request_cloud_password_reset", CommandMode::async, "email:text locale:text? cloudUrl:text? @account"},
    {"confirm_cloud_password_reset", CommandMode::async, "email:text code:text newPassword:text cloudUrl:text? @account"},
    {"delete_cloud_account", CommandMode::async, "password:text @state"},
    {"sign_out_account", CommandMode::sync, "@state @app"},
    {"fetch_app_changelogs", CommandMode::async, "@account"},
    {"submit_app_feedback", CommandMode::async, "payload:CloudFeedbackSubmitRequest"},
    {"lookup_app_feedback_tickets", CommandMode::async, "tickets:CloudFeedbackLookupTicket[] @account"},
    {"get_pending_crash_report", CommandMode::sync, "@data_dir"},
    {"submit_anonymous_crash_report", CommandMode::async, "reportId:text consentedFields:text[] userNote:text? relaunchAfter:bool? @app"},
    {"dismiss_pending_crash_report", CommandMode::sync, "reportId:text relaunchAfter:bool? @app @data_dir"},
    {"record_frontend_fatal_error", CommandMode::sync, "errorSummary:text backtrace:text? @app @data_dir"},
    {"get_diagnostic_log_snapshot", CommandMode::sync, "maxLines:u64? warnOnly:bool?"},
    {"record_diagnostic_event", CommandMode::sync, "level:text category:text message:text"},
    {"clear_diagnostic_logs", CommandMode::sync, ""},
    {"get_ui_preferences", CommandMode::sync, "@data_dir"},
    {"sync_ui_preferences", CommandMode::sync, "language:text? theme:text? preferOfficialRelayOnly:bool? @app @data_dir"},
    {"list_cloud_mesh_nodes", CommandMode::async, "@state"},
    {"refresh_cloud_policy", CommandMode::async, "@state"},
    {"connect_cloud_relay_node", CommandMode::async, "targetDeviceId:text securityPin:text? preferredOfficialNodeId:text? @state"},
    {"list_official_relay_nodes", CommandMode::async, "@state"},
    {"list_self_hosted_relays", CommandMode::sync, "@self_hosted_relays"},
    {"add_self_hosted_relay", CommandMode::sync, "name:text wsUrl:text accessToken:text? serverPubkeyHex:text? @agent_host @self_hosted_relays"},
    {"remove_self_hosted_relay", CommandMode::sync, "id:text @account @agent_host @self_hosted_relays"},
    {"connect_self_hosted_room_node", CommandMode::async, "wsUrl:text roomId:text accessToken:text? securityPin:text? @state"},
    {"get_private_cloud_config", CommandMode::sync, "@account @device_id"},
    {"set_private_cloud_config", CommandMode::async, "nodeAddr:text accessKey:text? @account @data_dir @device_id"},
    {"clear_private_cloud_config", CommandMode::sync, "@account @data_dir @device_id"},
    {"list_private_cloud_peers", CommandMode::async, "@account @private_node_peers"},
    {"connect_private_cloud_peer_id", CommandMode::async, "peerId:text securityPin:text? @state"},
    {"smart_connect_mesh_node", CommandMode::async, "node:MeshNodeSummary securityPin:text? selfHostedRelayId:text? preferredOfficialNodeId:text? forceReconnect:bool? @state"},
    {"reset_remote_network_stack", CommandMode::async, "evictHostId:text? onlyIfNicChanged:bool? @state"},
    {"get_dynamic_network_profile", CommandMode::sync, ""},
    {"sync_dynamic_network_profile", CommandMode::async, "@state"},
    {"list_saved_bookmarks", CommandMode::sync, "@bookmarks"},
    {"remove_saved_bookmark", CommandMode::sync, "hostId:text? addr:text? @bookmarks @controller @session_leases @mcp_engine"},
    {"scan_lan_hosts", CommandMode::async, "timeoutMs:u64? @state"},
    {"connect_remote_host", CommandMode::async, "addr:text securityPin:text? remember:bool @state"},
    {"disconnect_remote_host", CommandMode::sync, "hostId:text @state @app"},
    {"list_connected_hosts", CommandMode::sync, "@state @app"},
    {"reset_host_trust", CommandMode::sync, "hostId:text @controller @data_dir @mcp_engine @session_leases"},
    {"refresh_host_targets", CommandMode::async, "hostId:text @clients"},
    {"control_remote_target", CommandMode::async, "hostId:text targetId:text action:text extra:text? @clients"},
    {"subscribe_remote_stream", CommandMode::async, "hostId:text targetId:text maxFps:u32? preferH264:bool? preferHevc:bool? @window @state"},
    {"unsubscribe_remote_stream", CommandMode::async, "hostId:text @window @clients @window_streams @app"},
    {"reconnect_host_via_relay", CommandMode::async, "hostId:text securityPin:text? @state"},
    {"try_silent_upgrade_connection", CommandMode::async, "hostId:text securityPin:text? forceSafeRelay:bool? nicChanged:bool? @state"},
    {"request_remote_keyframe", CommandMode::sync, "hostId:text @clients"},
    {"send_remote_video_ack", CommandMode::sync, "hostId:text ackedSeq:u32 renderDelayMs:u16 rxKbps:u32 jitterMs:u16 @clients"},
    {"get_remote_frame_ws_port", CommandMode::sync, "@state"},
    {"issue_remote_frame_ws_ticket", CommandMode::sync, "hostId:text @state"},
    {"poll_remote_frame", CommandMode::sync, "hostId:text lastSeq:u32 @clients"},
    {"list_remote_terminals", CommandMode::async, "hostId:text targetId:text @clients"},
    {"check_remote_terminal_environment", CommandMode::async, "hostId:text targetId:text @clients"},
    {"verify_remote_terminal_access", CommandMode::async, "hostId:text targetId:text credential:text unlockDesktop:bool? @clients"},
    {"open_remote_local_terminal_co_view", CommandMode::async, "hostId:text targetId:text termId:text @clients"},
    {"open_remote_terminal", CommandMode::async, "hostId:text targetId:text customTitle:text? shell:text? cols:u16 rows:u16 cwd:text? persistent:bool? @clients"},
    {"attach_remote_terminal", CommandMode::async, "hostId:text targetId:text termId:text cols:u16 rows:u16 knownOffset:u64? @clients"},
    {"detach_remote_terminal", CommandMode::async, "hostId:text targetId:text termId:text @clients"},
    {"rename_remote_terminal", CommandMode::async, "hostId:text targetId:text termId:text customTitle:text? @clients"},
    {"close_remote_terminal", CommandMode::async, "hostId:text targetId:text termId:text forceKill:bool? @clients"},
    {"write_remote_terminal", CommandMode::sync, "hostId:text termNum:u16 dataBase64:text? text:text? @clients"},
    {"resize_remote_terminal", CommandMode::sync, "hostId:text termNum:u16 cols:u16 rows:u16 pixelWidth:u16? pixelHeight:u16? @clients"},
    {"signal_remote_terminal", CommandMode::sync, "hostId:text termNum:u16 signal:text @clients"},
    {"poll_remote_terminal_output", CommandMode::sync, "hostId:text termNum:u16 @clients"},
    {"exec_remote_command", CommandMode::async, "hostId:text targetId:text command:text shell:text? cwd:text? timeoutMs:u64? @clients"},
    {"get_remote_system_telemetry", CommandMode::async, "hostId:text targetId:text @clients"},
    {"bridge_remote_oauth_callback", CommandMode::async, "hostId:text targetId:text callbackUrl:text @clients"},
    {"paste_image_to_remote_terminal", CommandMode::async, "hostId:text targetId:text fileName:text? imageBase64:text @clients @data_dir"},
    {"set_agent_terminal_and_mcp_options", CommandMode::async, "allowRemoteTerminal:bool? mcpAllowed:bool? mcpAllowTerminalExec:bool? mcpAllowFileRead:bool? mcpAllowFileWrite:bool? mcpAllowScreenCapture:bool? mcpAllowGuiInput:bool? @account @agent_host"},
    {"get_mcp_gateway_status", CommandMode::sync, "@data_dir @mcp_engine @mcp_gateway_port @mcp_gateway_switch"},
    {"set_mcp_gateway_enabled", CommandMode::sync, "enabled:bool @state"},
    {"get_mcp_control_states", CommandMode::sync, "@mcp_engine"},
    {"set_mcp_allow_operate", CommandMode::sync, "allow:bool @data_dir @mcp_engine @mcp_gateway_port @mcp_gateway_switch"},
    {"set_mcp_human_pause", CommandMode::sync, "hostId:text paused:bool @data_dir @mcp_engine"},
    {"get_mcp_audit_recent", CommandMode::sync, "limit:u64? @data_dir"},
    {"send_remote_multitouch", CommandMode::sync, "hostId:text slots:TouchSlotCommand[] normalized:bool @clients @mcp_engine"},
    {"send_remote_pointer", CommandMode::sync, "hostId:text relative:bool buttons:u8 xOrDx:i32 yOrDy:i32 @clients @mcp_engine"},
    {"send_remote_wheel", CommandMode::sync, "hostId:text lineUnits:bool dx:f32 dy:f32 @clients @mcp_engine"},
    {"send_remote_gamepad", CommandMode::sync, "hostId:text buttons:u32 lx:i16 ly:i16 rx:i16 ry:i16 lt:u16 rt:u16 @clients @mcp_engine"},
    {"set_remote_stream_quality", CommandMode::async, "hostId:text targetId:text preset:text maxFps:u32? maxHeightPx:u32? bitrateKbps:u32? dynamicFps:bool? @clients"},
    {"list_remote_display_modes", CommandMode::async, "hostId:text targetId:text @clients"},
    {"set_remote_display_resolution", CommandMode::async, "hostId:text targetId:text width:u32 height:u32 @clients"},
    {"create_remote_virtual_display", CommandMode::async, "hostId:text width:u32 height:u32 refreshRate:u32? hiDpi:bool? name:text? @clients"},
    {"remove_remote_virtual_display", CommandMode::async, "hostId:text targetId:text @clients"},
    {"send_remote_key_combo", CommandMode::async, "hostId:text targetId:text combo:text @clients @mcp_engine"},
    {"submit_pending_connect_auth", CommandMode::async, "attemptId:text? hostId:text? securityPin:text trustDevice:bool? @state"},
    {"cancel_pending_connect_auth", CommandMode::sync, "attemptId:text? hostId:text? @controller"},
    {"set_native_pointer_lock", CommandMode::sync, "@window locked:bool fixXPct:f64? fixYPct:f64?"},
    {"set_remote_cursor_capture", CommandMode::async, "hostId:text targetId:text captureCursor:bool @clients"},
    {"release_remote_modifiers", CommandMode::async, "hostId:text targetId:text @clients"},
    {"set_remote_auto_clipboard", CommandMode::async, "hostId:text enabled:bool @clients"},
    {"poll_remote_live_meta", CommandMode::sync, "hostId:text sinceClipboardSeq:u64 @app @state"},
    {"send_remote_domain_event", CommandMode::sync, "hostId:text targetId:text event:InputDomainEvent @clients @mcp_engine"},
    {"send_remote_nav", CommandMode::sync, "hostId:text nav:text @clients @mcp_engine"},
    {"send_remote_hid_key", CommandMode::sync, "hostId:text usbHidUsage:u16 pressed:bool modifiers:u8? lockFlags:u8? @clients @mcp_engine"},
    {"send_remote_text", CommandMode::sync, "hostId:text text:text @clients @mcp_engine"},
    {"get_remote_clipboard", CommandMode::async, "hostId:text targetId:text @clients"},
    {"set_remote_clipboard", CommandMode::async, "hostId:text targetId:text text:text @clients @mcp_engine"},
    {"capture_target_thumbnail", CommandMode::async, "hostId:text targetId:text maxWidth:u32? @clients"},
    {"list_remote_apps", CommandMode::async, "hostId:text targetId:text @clients"},
    {"launch_remote_app", CommandMode::async, "hostId:text targetId:text packageName:text autoStart:bool orientation:text? @clients"},
    {"ensure_remote_app_ready", CommandMode::async, "launch:RemoteAppLaunchUri @state"},
    {"stage_local_package_chunk", CommandMode::sync, "uploadId:text fileName:text chunk:bytes reset:bool @data_dir"},
    {"inspect_local_package", CommandMode::async, "path:text"},
    {"install_local_package_to_remote", CommandMode::async, "hostId:text targetId:text packagePath:text autoLaunch:bool @clients"},
    {"push_local_file_to_remote", CommandMode::async, "hostId:text targetId:text filePath:text destDir:text? @state"},
    {"list_local_files", CommandMode::async, "path:text? @data_dir"},
    {"create_local_dir", CommandMode::async, "path:text @data_dir"},
    {"delete_local_file", CommandMode::async, "path:text @data_dir"},
    {"list_remote_files", CommandMode::async, "hostId:text targetId:text path:text? @clients"},
    {"create_remote_dir", CommandMode::async, "hostId:text targetId:text path:text @clients"},
    {"delete_remote_file", CommandMode::async, "hostId:text targetId:text path:text @clients"},
    {"pull_remote_file_to_local", CommandMode::async, "hostId:text targetId:text remotePath:text localDir:text? @clients @data_dir"},
    {"register_desktop_app_shortcut", CommandMode::async, "req:RemoteShortcutRequest"},
    {"open_standalone_remote_window", CommandMode::async, "launch:RemoteAppLaunchUri @app"},
    {"open_settings_window", CommandMode::async, "title:text? @app"},
    {"open_vm_remote_window", CommandMode::async, "hostId:text targetId:text title:text? width:u32? height:u32? @clients @app"},
    {"close_current_remote_window", CommandMode::async, "hostId:text? disconnectHost:bool? @window @state @app"},
    {"list_builtin_keymap_presets", CommandMode::sync, ""},
    {"get_builtin_keymap_profile", CommandMode::sync, "presetId:text packageName:text"},
    {"take_pending_launch_uri", CommandMode::sync, "@pending_hand_over"},
    {"take_pending_package_paths", CommandMode::sync, "@pending_hand_over"},
    {"take_pending_qr_login_uri", CommandMode::sync, "@pending_hand_over"},
    {"show_main_app_window", CommandMode::sync, "section:text? @app"},
    {"open_external_url", CommandMode::sync, "@app url:text"},
    {"get_agent_host_status", CommandMode::async, "@agent_host"},
    {"stop_all_agent_sessions", CommandMode::async, "reason:text? @account @agent_host"},
    {"disconnect_active_agent_sessions", CommandMode::async, "reason:text? @agent_host"},
    {"resume_agent_hosting", CommandMode::async, "@account @agent_host"},
    {"set_agent_host_preferences", CommandMode::async, "rememberHostingState:bool? launchAtLogin:bool? closeToTray:bool? silentAutostart:bool? @app @agent_host"},
    {"set_host_guard_collapsed", CommandMode::async, "collapsed:bool @app"},
    {"set_agent_security_pin", CommandMode::async, "pin:text? @agent_host"},
    {"set_agent_security_options", CommandMode::async, "dynamicTokenEnabled:bool? manualApprovalEnabled:bool? requireVerifyForSameAccount:bool? @agent_host"},
    {"rotate_agent_dynamic_token", CommandMode::async, "@agent_host"},
    {"resolve_incoming_control_approval", CommandMode::async, "requestId:text approved:bool @agent_host"},
    {"list_trusted_controllers", CommandMode::sync, "@agent_host"},
    {"revoke_trusted_controller", CommandMode::sync, "idOrPubkey:text @agent_host"},
    {"clear_trusted_controllers", CommandMode::sync, "@agent_host"},
    {"list_security_audit_logs", CommandMode::sync, "limit:u64? @agent_host"},
    {"get_desktop_permissions", CommandMode::async, ""},
    {"request_desktop_permission", CommandMode::async, "kind:text @app"},
    {"get_macos_prelogin_status", CommandMode::async, ""},
    {"install_macos_prelogin_service", CommandMode::async, "@data_dir"},
    {"uninstall_macos_prelogin_service", CommandMode::async, ""},
    {"trigger_macos_filevault_authrestart", CommandMode::async, ""},
    {"get_windows_prelogin_status", CommandMode::async, ""},
    {"install_windows_prelogin_service", CommandMode::async, "@data_dir"},
    {"uninstall_windows_prelogin_service", CommandMode::async, ""},
    {"request_mobile_screen_capture", CommandMode::async, "@app"},
    {"open_mobile_permission_wizard", CommandMode::sync, "step:text @app"},
    {"set_mobile_system_bar_theme", CommandMode::sync, "light:bool @app"},
    {"check_mobile_biometric", CommandMode::sync, "@app"},
    {"authenticate_mobile_biometric", CommandMode::async, "title:text? subtitle:text? cancelText:text? @app"},
    {"ensure_mobile_camera_permission", CommandMode::async, "@app"},
    {"read_local_clipboard_text", CommandMode::async, "@app"},
    {"write_local_clipboard_text", CommandMode::async, "text:text @app"},
    {"set_mobile_keep_screen_awake", CommandMode::sync, "enabled:bool"},
    {"trigger_mobile_haptic", CommandMode::sync, "kind:text?"},
    {"decode_qr_rgba_frame", CommandMode::async, "width:u32 height:u32 rgbaBase64:text"},
    {"set_android_auto_pip_state", CommandMode::sync, "@app eligible:bool width:u32 height:u32"},
    {"enter_android_pip_mode", CommandMode::sync, "@app width:u32 height:u32"},
    {"check_app_update", CommandMode::async, "@account @update_check_cache"},
    {"download_and_install_app_update", CommandMode::async, "@app @account @update_check_cache"},
    {"fetch_official_announcements", CommandMode::async, "@account @data_dir"},
    {"get_hot_ui_boot_descriptor", CommandMode::sync, ""},
    {"confirm_hot_ui_healthy", CommandMode::sync, "version:text"},
    {"report_hot_ui_boot_failure", CommandMode::sync, "version:text reason:text"},
};
static_assert(std::size(kEntries) == kCommandCount);

struct KindWord {
  std::string_view word;
  ArgKind kind;
};
constexpr KindWord kKindWords[] = {
    {"text", ArgKind::text},
    {"bool", ArgKind::boolean},
    {"u8", ArgKind::u8},
    {"u16", ArgKind::u16},
    {"u32", ArgKind::u32},
    {"u64", ArgKind::u64},
    {"i16", ArgKind::i16},
    {"i32", ArgKind::i32},
    {"f32", ArgKind::f32},
    {"f64", ArgKind::f64},
    {"text[]", ArgKind::text_list},
    {"bytes", ArgKind::bytes},
    {"TouchSlotCommand[]", ArgKind::touch_slots},
    {"MeshNodeSummary", ArgKind::mesh_node},
    {"InputDomainEvent", ArgKind::input_event},
    {"RemoteAppLaunchUri", ArgKind::launch_uri},
    {"RemoteShortcutRequest", ArgKind::shortcut_request},
    {"CloudFeedbackSubmitRequest", ArgKind::feedback},
    {"CloudFeedbackLookupTicket[]", ArgKind::feedback_tickets},
    {"@state", ArgKind::state},
    {"@app", ArgKind::app},
    {"@window", ArgKind::window},
    {"@account", ArgKind::account},
    {"@agent_host", ArgKind::agent_host},
    {"@app_sso", ArgKind::app_sso},
    {"@bookmarks", ArgKind::bookmarks},
    {"@clients", ArgKind::clients},
    {"@controller", ArgKind::controller},
    {"@data_dir", ArgKind::data_dir},
    {"@device_id", ArgKind::device_id},
    {"@frame_ws_tickets", ArgKind::frame_ws_tickets},
    {"@mcp_engine", ArgKind::mcp_engine},
    {"@mcp_gateway_port", ArgKind::mcp_gateway_port},
    {"@mcp_gateway_switch", ArgKind::mcp_gateway_switch},
    {"@nic_hash_cache", ArgKind::nic_hash_cache},
    {"@pending_hand_over", ArgKind::pending_hand_over},
    {"@private_node_peers", ArgKind::private_node_peers},
    {"@self_hosted_relays", ArgKind::self_hosted_relays},
    {"@session_leases", ArgKind::session_leases},
    {"@silent_upgrade_backoff", ArgKind::silent_upgrade_backoff},
    {"@standalone_windows", ArgKind::standalone_windows},
    {"@update_check_cache", ArgKind::update_check_cache},
    {"@window_streams", ArgKind::window_streams},
};
static_assert(std::size(kKindWords) == static_cast<std::size_t>(ArgKind::window_streams) + 1);

struct Parsed {
  std::array<ArgDef, kMaxArgs> args{};
  std::size_t count = 0;
};

// Throwing in a constant expression stops the build: a signature with an unknown kind,
// a missing colon or too many arguments cannot be compiled.
consteval ArgKind kind_of(std::string_view word) {
  for (const auto& k : kKindWords) {
    if (k.word == word) return k.kind;
  }
  throw "unknown argument kind in a command signature";
}

// A row that takes the whole state has every owner through it, so it names none besides.
consteval Parsed parse(std::string_view sig) {
  Parsed p;
  bool whole_state = false;
  bool owner = false;
  while (!sig.empty()) {
    const auto space = sig.find(' ');
    std::string_view token = sig.substr(0, space);
    sig = space == std::string_view::npos ? std::string_view{} : sig.substr(space + 1);
    if (p.count == kMaxArgs) throw "too many arguments in a command signature";
    ArgDef& a = p.args[p.count++];
    if (token.starts_with('@')) {
      a = {token.substr(1), kind_of(token), false};
      whole_state = whole_state || a.kind == ArgKind::state;
      owner = owner || is_owner(a.kind);
      if (whole_state && owner) throw "a signature names @state and an owner";
      continue;
    }
    const auto colon = token.find(':');
    if (colon == std::string_view::npos || colon == 0) throw "argument without a kind";
    std::string_view kind = token.substr(colon + 1);
    a.key = token.substr(0, colon);
    if (kind.ends_with('?')) {
      a.optional = true;
      kind.remove_suffix(1);
    }
    a.kind = kind_of(kind);
  }
  return p;
}

constexpr auto kParsed = [] {
  std::array<Parsed, kCommandCount> out{};
  for (std::size_t i = 0; i < kCommandCount; ++i) out[i] = parse(kEntries[i].signature);
  return out;
}();

constexpr std::array<CommandDef, kCommandCount> kTable = [] {
  std::array<CommandDef, kCommandCount> out{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    out[i] = {kEntries[i].name, kEntries[i].mode, std::span<const ArgDef>(kParsed[i].args.data(), kParsed[i].count)};
  }
  return out;
}();

// Names are hashed by their length and their first and last 8 bytes (every name has at
// least kMinNameLength >= 8), so that a lookup is two loads, a multiply and mostly one
// comparison.
static_assert(kMinNameLength >= 8);
constexpr std::size_t kSlotBits = 9;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
static_assert(kCommandCount < kSlots / 2 && kCommandCount < 255);

constexpr std::uint64_t load8(const char* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

constexpr std::size_t slot_of(std::string_view name) {
  const std::uint64_t h = load8(name.data()) ^ std::rotl(load8(name.data() + name.size() - 8), 29) ^ name.size();
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits));
}

// Open addressing: each slot holds 1 + an index of kTable, or 0 when free; the names are
// unique and within bounds.
constexpr std::array<std::uint8_t, kSlots> kSlotOf = [] {
  std::array<std::uint8_t, kSlots> out{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto n = kEntries[i].name;
    if (n.size() < kMinNameLength || n.size() > kMaxNameLength) throw "command name length out of bounds";
    std::size_t s = slot_of(n);
    for (; out[s] != 0; s = (s + 1) % kSlots) {
      if (kEntries[out[s] - 1].name == n) throw "command named twice";
    }
    out[s] = static_cast<std::uint8_t>(i + 1);
  }
  return out;
}();

}  // namespace

std::span<const CommandDef> command_table() { return kTable; }

std::size_t command_index(const CommandDef& def) { return static_cast<std::size_t>(&def - kTable.data()); }

const CommandDef* find_command(std::string_view name) {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  for (std::size_t s = slot_of(name); kSlotOf[s] != 0; s = (s + 1) % kSlots) {
    const std::size_t i = kSlotOf[s] - 1;
    if (kEntries[i].name == name) return &kTable[i];
  }
  return nullptr;
}

std::string_view arg_kind_word(ArgKind kind) {
  for (const auto& k : kKindWords) {
    if (k.kind == kind) return k.word;
  }
  return {};
}

}  // namespace tavo::app::commands
