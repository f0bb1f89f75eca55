// Every command of the native side, as data: name, how the native side runs it (a sync
// command answers before the dispatcher returns; an async one runs as its own task) and
// its payload arguments in the native reading order, each "key:kind" with "?" when it may
// be absent. The typed wrappers are derived from this table, and a test compares it with
// the native command table in both directions.

export const COMMAND_TABLE = [
  ["get_build_flavor_info", "sync", []],
  ["set_local_device_name", "async", ["deviceName:text?"]],
  ["get_account_session", "sync", []],
  ["sign_in_avantis_account", "async", ["email:text", "password:text?", "displayName:text?", "mode:text?", "cloudUrl:text?"]],
  ["list_control_oauth_providers", "async", ["cloudUrl:text?"]],
  ["start_control_app_sso_login", "async", ["providerHint:text?", "cloudUrl:text?"]],
  ["poll_control_app_sso_login", "async", ["ticketId:text"]],
  ["cancel_control_app_sso_login", "sync", []],
  ["start_desktop_qr_login", "async", ["cloudUrl:text?"]],
  ["poll_desktop_qr_login", "async", ["qrId:text"]],
  ["scan_qr_login_uri", "async", ["qrUri:text"]],
  ["confirm_qr_login_uri", "async", ["qrUri:text", "trustMode:text", "idleTimeoutMins:u32?"]],
  ["create_device_enroll_token", "async", ["presetName:text?", "allowMcp:bool?"]],
  ["expire_temporary_session", "sync", []],
  ["remote_sign_out_desktop_device", "async", ["targetDeviceId:text", "lanAddrs:text[]?"]],
  ["refresh_cloud_session", "async", []],
  ["update_account_profile", "async", ["displayName:text?", "avatar:text?"]],
  ["change_cloud_password", "async", ["currentPassword:text", "newPassword:text"]],
  ["request_cloud_password_reset", "async", ["email:text", "locale:text?", "cloudUrl:text?"]],
  ["confirm_cloud_password_reset", "async", ["email:text", "code:text", "newPassword:text", "cloudUrl:text?"]],
  ["delete_cloud_account", "async", ["password:text"]],
  ["sign_out_account", "sync", []],
  ["fetch_app_changelogs", "async", []],
  ["submit_app_feedback", "async", ["payload:CloudFeedbackSubmitRequest"]],
  ["lookup_app_feedback_tickets", "async", ["tickets:CloudFeedbackLookupTicket[]"]],
  ["get_pending_crash_report", "sync", []],
  ["submit_anonymous_crash_report", "async", ["reportId:text", "consentedFields:text[]", "userNote:text?", "relaunchAfter:bool?"]],
  ["dismiss_pending_crash_report", "sync", ["reportId:text", "relaunchAfter:bool?"]],
  ["record_frontend_fatal_error", "sync", ["errorSummary:text", "backtrace:text?"]],
  ["get_diagnostic_log_snapshot", "sync", ["maxLines:u64?", "warnOnly:bool?"]],
  ["record_diagnostic_event", "sync", ["level:text", "category:text", "message:text"]],
  ["clear_diagnostic_logs", "sync", []],
  ["get_ui_preferences", "sync", []],
  ["sync_ui_preferences", "sync", ["language:text?", "theme:text?", "preferOfficialRelayOnly:bool?"]],
  ["list_cloud_mesh_nodes", "async", []],
  ["refresh_cloud_policy", "async", []],
  ["connect_cloud_relay_node", "async", ["targetDeviceId:text", "securityPin:text?", "preferredOfficialNodeId:text?"]],
  ["list_official_relay_nodes", "async", []],
  ["list_self_hosted_relays", "sync", []],
  ["add_self_hosted_relay", "sync", ["name:text", "wsUrl:text", "accessToken:text?", "serverPubkeyHex:text?"]],
  ["remove_self_hosted_relay", "sync", ["id:text"]],
  ["connect_self_hosted_room_node", "async", ["wsUrl:text", "roomId:text", "accessToken:text?", "securityPin:text?"]],
  ["get_private_cloud_config", "sync", []],
  ["set_private_cloud_config", "async", ["nodeAddr:text", "accessKey:text?"]],
  ["clear_private_cloud_config", "sync", []],
  ["list_private_cloud_peers", "async", []],
  ["connect_private_cloud_peer_id", "async", ["peerId:text", "securityPin:text?"]],
  ["smart_connect_mesh_node", "async", ["node:MeshNodeSummary", "securityPin:text?", "selfHostedRelayId:text?", "preferredOfficialNodeId:text?", "forceReconnect:bool?"]],
  ["reset_remote_network_stack", "async", ["evictHostId:text?", "onlyIfNicChanged:bool?"]],
  ["get_dynamic_network_profile", "sync", []],
  ["sync_dynamic_network_profile", "async", []],
  ["list_saved_bookmarks", "sync", []],
  ["remove_saved_bookmark", "sync", ["hostId:text?", "addr:text?"]],
  ["scan_lan_hosts", "async", ["timeoutMs:u64?"]],
  ["connect_remote_host", "async", ["addr:text", "securityPin:text?", "remember:bool"]],
  ["disconnect_remote_host", "sync", ["hostId:text"]],
  ["list_connected_hosts", "sync", []],
  ["reset_host_trust", "sync", ["hostId:text"]],
  ["refresh_host_targets", "async", ["hostId:text"]],
  ["control_remote_target", "async", ["hostId:text", "targetId:text", "action:text", "extra:text?"]],
  ["subscribe_remote_stream", "async", ["hostId:text", "targetId:text", "maxFps:u32?", "preferH264:bool?", "preferHevc:bool?"]],
  ["unsubscribe_remote_stream", "async", ["hostId:text"]],
  ["reconnect_host_via_relay", "async", ["hostId:text", "securityPin:text?"]],
  ["try_silent_upgrade_connection", "async", ["hostId:text", "securityPin:text?", "forceSafeRelay:bool?", "nicChanged:bool?"]],
  ["request_remote_keyframe", "sync", ["hostId:text"]],
  ["send_remote_video_ack", "sync", ["hostId:text", "ackedSeq:u32", "renderDelayMs:u16", "rxKbps:u32", "jitterMs:u16"]],
  ["get_remote_frame_ws_port", "sync", []],
  ["issue_remote_frame_ws_ticket", "sync", ["hostId:text"]],
  ["poll_remote_frame", "sync", ["hostId:text", "lastSeq:u32"]],
  ["list_remote_terminals", "async", ["hostId:text", "targetId:text"]],
  ["check_remote_terminal_environment", "async", ["hostId:text", "targetId:text"]],
  ["verify_remote_terminal_access", "async", ["hostId:text", "targetId:text", "credential:text", "unlockDesktop:bool?"]],
  ["open_remote_local_terminal_co_view", "async", ["hostId:text", "targetId:text", "termId:text"]],
  ["open_remote_terminal", "async", ["hostId:text", "targetId:text", "customTitle:text?", "shell:text?", "cols:u16", "rows:u16", "cwd:text?", "persistent:bool?"]],
  ["attach_remote_terminal", "async", ["hostId:text", "targetId:text", "termId:text", "cols:u16", "rows:u16", "knownOffset:u64?"]],
  ["detach_remote_terminal", "async", ["hostId:text", "targetId:text", "termId:text"]],
  ["rename_remote_terminal", "async", ["hostId:text", "targetId:text", "termId:text", "customTitle:text?"]],
  ["close_remote_terminal", "async", ["hostId:text", "targetId:text", "termId:text", "forceKill:bool?"]],
  ["write_remote_terminal", "sync", ["hostId:text", "termNum:u16", "dataBase64:text?", "text:text?"]],
  ["resize_remote_terminal", "sync", ["hostId:text", "termNum:u16", "cols:u16", "rows:u16", "pixelWidth:u16?", "pixelHeight:u16?"]],
  ["signal_remote_terminal", "sync", ["hostId:text", "termNum:u16", "signal:text"]],
  ["poll_remote_terminal_output", "sync", ["hostId:text", "termNum:u16"]],
  ["exec_remote_command", "async", ["hostId:text", "targetId:text", "command:text", "shell:text?", "cwd:text?", "timeoutMs:u64?"]],
  ["get_remote_system_telemetry", "async", ["hostId:text", "targetId:text"]],
  ["bridge_remote_oauth_callback", "async", ["hostId:text", "targetId:text", "callbackUrl:text"]],
  ["paste_image_to_remote_terminal", "async", ["hostId:text", "targetId:text", "fileName:text?", "imageBase64:text"]],
  ["set_agent_terminal_and_mcp_options", "async", ["allowRemoteTerminal:bool?", "mcpAllowed:bool?", "mcpAllowTerminalExec:bool?", "mcpAllowFileRead:bool?", "mcpAllowFileWrite:bool?", "mcpAllowScreenCapture:bool?", "mcpAllowGuiInput:bool?"]],
  ["get_mcp_gateway_status", "sync", []],
  ["set_mcp_gateway_enabled", "sync", ["enabled:bool"]],
  ["get_mcp_control_states", "sync", []],
  ["set_mcp_allow_operate", "sync", ["allow:bool"]],
  ["set_mcp_human_pause", "sync", ["hostId:text", "paused:bool"]],
  ["get_mcp_audit_recent", "sync", ["limit:u64?"]],
  ["send_remote_multitouch", "sync", ["hostId:text", "slots:TouchSlotCommand[]", "normalized:bool"]],
  ["send_remote_pointer", "sync", ["hostId:text", "relative:bool", "buttons:u8", "xOrDx:i32", "yOrDy:i32"]],
  ["send_remote_wheel", "sync", ["hostId:text", "lineUnits:bool", "dx:f32", "dy:f32"]],
  ["send_remote_gamepad", "sync", ["hostId:text", "buttons:u32", "lx:i16", "ly:i16", "rx:i16", "ry:i16", "lt:u16", "rt:u16"]],
  ["set_remote_stream_quality", "async", ["hostId:text", "targetId:text", "preset:text", "maxFps:u32?", "maxHeightPx:u32?", "bitrateKbps:u32?", "dynamicFps:bool?"]],
  ["list_remote_display_modes", "async", ["hostId:text", "targetId:text"]],
  ["set_remote_display_resolution", "async", ["hostId:text", "targetId:text", "width:u32", "height:u32"]],
  ["create_remote_virtual_display", "async", ["hostId:text", "width:u32", "height:u32", "refreshRate:u32?", "hiDpi:bool?", "name:text?"]],
  ["remove_remote_virtual_display", "async", ["hostId:text", "targetId:text"]],
  ["send_remote_key_combo", "async", ["hostId:text", "targetId:text", "combo:text"]],
  ["submit_pending_connect_auth", "async", ["attemptId:text?", "hostId:text?", "securityPin:text", "trustDevice:bool?"]],
  ["cancel_pending_connect_auth", "sync", ["attemptId:text?", "hostId:text?"]],
  ["set_native_pointer_lock", "sync", ["locked:bool", "fixXPct:f64?", "fixYPct:f64?"]],
  ["set_remote_cursor_capture", "async", ["hostId:text", "targetId:text", "captureCursor:bool"]],
  ["release_remote_modifiers", "async", ["hostId:text", "targetId:text"]],
  ["set_remote_auto_clipboard", "async", ["hostId:text", "enabled:bool"]],
  ["poll_remote_live_meta", "sync", ["hostId:text", "sinceClipboardSeq:u64"]],
  ["send_remote_domain_event", "sync", ["hostId:text", "targetId:text", "event:InputDomainEvent"]],
  ["send_remote_nav", "sync", ["hostId:text", "nav:text"]],
  ["send_remote_hid_key", "sync", ["hostId:text", "usbHidUsage:u16", "pressed:bool", "modifiers:u8?", "lockFlags:u8?"]],
  ["send_remote_text", "sync", ["hostId:text", "text:text"]],
  ["get_remote_clipboard", "async", ["hostId:text", "targetId:text"]],
  ["set_remote_clipboard", "async", ["hostId:text", "targetId:text", "text:text"]],
  ["capture_target_thumbnail", "async", ["hostId:text", "targetId:text", "maxWidth:u32?"]],
  ["list_remote_apps", "async", ["hostId:text", "targetId:text"]],
  ["launch_remote_app", "async", ["hostId:text", "targetId:text", "packageName:text", "autoStart:bool", "orientation:text?"]],
  ["ensure_remote_app_ready", "async", ["launch:RemoteAppLaunchUri"]],
  ["stage_local_package_chunk", "sync", ["uploadId:text", "fileName:text", "chunk:bytes", "reset:bool"]],
  ["inspect_local_package", "async", ["path:text"]],
  ["install_local_package_to_remote", "async", ["hostId:text", "targetId:text", "packagePath:text", "autoLaunch:bool"]],
  ["push_local_file_to_remote", "async", ["hostId:text", "targetId:text", "filePath:text", "destDir:text?"]],
  ["list_local_files", "async", ["path:text?"]],
  ["create_local_dir", "async", ["path:text"]],
  ["delete_local_file", "async", ["path:text"]],
  ["list_remote_files", "async", ["hostId:text", "targetId:text", "path:text?"]],
  ["create_remote_dir", "async", ["hostId:text", "targetId:text", "path:text"]],
  ["delete_remote_file", "async", ["hostId:text", "targetId:text", "path:text"]],
  ["pull_remote_file_to_local", "async", ["hostId:text", "targetId:text", "remotePath:text", "localDir:text?"]],
  ["register_desktop_app_shortcut", "async", ["req:RemoteShortcutRequest"]],
  ["open_standalone_remote_window", "async", ["launch:RemoteAppLaunchUri"]],
  ["open_settings_window", "async", ["title:text?"]],
  ["open_vm_remote_window", "async", ["hostId:text", "targetId:text", "title:text?", "width:u32?", "height:u32?"]],
  ["close_current_remote_window", "async", ["hostId:text?", "disconnectHost:bool?"]],
  ["list_builtin_keymap_presets", "sync", []],
  ["get_builtin_keymap_profile", "sync", ["presetId:text", "packageName:text"]],
  ["take_pending_launch_uri", "sync", []],
  ["take_pending_package_paths", "sync", []],
  ["take_pending_qr_login_uri", "sync", []],
  ["show_main_app_window", "sync", ["section:text?"]],
  ["open_external_url", "sync", ["url:text"]],
  ["get_agent_host_status", "async", []],
  ["stop_all_agent_sessions", "async", ["reason:text?"]],
  ["disconnect_active_agent_sessions", "async", ["reason:text?"]],
  ["resume_agent_hosting", "async", []],
  ["set_agent_host_preferences", "async", ["rememberHostingState:bool?", "launchAtLogin:bool?", "closeToTray:bool?", "silentAutostart:bool?"]],
  ["set_host_guard_collapsed", "async", ["collapsed:bool"]],
  ["set_agent_security_pin", "async", ["pin:text?"]],
  ["set_agent_security_options", "async", ["dynamicTokenEnabled:bool?", "manualApprovalEnabled:bool?", "requireVerifyForSameAccount:bool?"]],
  ["rotate_agent_dynamic_token", "async", []],
  ["resolve_incoming_control_approval", "async", ["requestId:text", "approved:bool"]],
  ["list_trusted_controllers", "sync", []],
  ["revoke_trusted_controller", "sync", ["idOrPubkey:text"]],
  ["clear_trusted_controllers", "sync", []],
  ["list_security_audit_logs", "sync", ["limit:u64?"]],
  ["get_desktop_permissions", "async", []],
  ["request_desktop_permission", "async", ["kind:text"]],
  ["get_macos_prelogin_status", "async", []],
  ["install_macos_prelogin_service", "async", []],
  ["uninstall_macos_prelogin_service", "async", []],
  ["trigger_macos_filevault_authrestart", "async", []],
  ["get_windows_prelogin_status", "async", []],
  ["install_windows_prelogin_service", "async", []],
  ["uninstall_windows_prelogin_service", "async", []],
  ["request_mobile_screen_capture", "async", []],
  ["open_mobile_permission_wizard", "sync", ["step:text"]],
  ["set_mobile_system_bar_theme", "sync", ["light:bool"]],
  ["check_mobile_biometric", "sync", []],
  ["authenticate_mobile_biometric", "async", ["title:text?", "subtitle:text?", "cancelText:text?"]],
  ["ensure_mobile_camera_permission", "async", []],
  ["read_local_clipboard_text", "async", []],
  ["write_local_clipboard_text", "async", ["text:text"]],
  ["set_mobile_keep_screen_awake", "sync", ["enabled:bool"]],
  ["trigger_mobile_haptic", "sync", ["kind:text?"]],
  ["decode_qr_rgba_frame", "async", ["width:u32", "height:u32", "rgbaBase64:text"]],
  ["set_android_auto_pip_state", "sync", ["eligible:bool", "width:u32", "height:u32"]],
  ["enter_android_pip_mode", "sync", ["width:u32", "height:u32"]],
  ["check_app_update", "async", []],
  ["download_and_install_app_update", "async", []],
  ["fetch_official_announcements", "async", []],
  ["get_hot_ui_boot_descriptor", "sync", []],
  ["confirm_hot_ui_healthy", "sync", ["version:text"]],
  ["report_hot_ui_boot_failure", "sync", ["version:text", "reason:text"]],] as const;

export type CommandName = (typeof COMMAND_TABLE)[number][0];
export type CommandMode = "sync" | "async";

/// What each argument kind is on the page's side.
interface KindTypes {
  text: string;
  bool: boolean;
  u8: number;
  u16: number;
  u32: number;
  u64: number;
  i16: number;
  i32: number;
  f32: number;
  f64: number;
  "text[]": string[];
  bytes: number[];
  "TouchSlotCommand[]": Record<string, unknown>[];
  MeshNodeSummary: Record<string, unknown>;
  InputDomainEvent: Record<string, unknown>;
  RemoteAppLaunchUri: Record<string, unknown>;
  RemoteShortcutRequest: Record<string, unknown>;
  CloudFeedbackSubmitRequest: Record<string, unknown>;
  "CloudFeedbackLookupTicket[]": Record<string, unknown>[];
}
export type ArgKind = keyof KindTypes;

type ArgObject<S> = S extends `${infer K}:${infer T}?`
  ? T extends ArgKind
    ? { [P in K]?: KindTypes[T] | null }
    : never
  : S extends `${infer K}:${infer T}`
    ? T extends ArgKind
      ? { [P in K]: KindTypes[T] }
      : never
    : never;

type ArgsOfList<A> = A extends readonly [infer H, ...infer R] ? ArgObject<H> & ArgsOfList<R> : unknown;
type Flatten<T> = { [K in keyof T]: T[K] };

type EntryOf<N extends CommandName> = Extract<(typeof COMMAND_TABLE)[number], readonly [N, CommandMode, unknown]>;

/// The payload a command takes, as the native side reads it.
export type CommandArgs<N extends CommandName> = Flatten<ArgsOfList<EntryOf<N>[2]>>;

export interface ArgDef {
  key: string;
  kind: ArgKind;
  optional: boolean;
}

export interface CommandDef {
  name: CommandName;
  mode: CommandMode;
  args: ArgDef[];
}

function parseArg(signature: string): ArgDef {
  const colon = signature.indexOf(":");
  const optional = signature.endsWith("?");
  const kind = signature.slice(colon + 1, optional ? -1 : undefined) as ArgKind;
  return { key: signature.slice(0, colon), kind, optional };
}

const defs = new Map<string, CommandDef>(
  COMMAND_TABLE.map(([name, mode, args]) => [name, { name, mode, args: args.map(parseArg) }]),
);

/// The definition of a command, or undefined when the name is not a command.
export function commandDef(name: string): CommandDef | undefined {
  return defs.get(name);
}

export function commandDefs(): CommandDef[] {
  return [...defs.values()];
}
