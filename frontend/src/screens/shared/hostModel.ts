// This device as a host, as the settings screen reads it: the host status, the trusted
// controllers with their scopes, the security audit, the desktop permissions and the
// diagnostic log. Answers are read value by value; texts stay texts.
import { asArray, asObject, asText, objectOrNull, readRecord, readRecords, type FieldTable } from "../../native/values";
import type { PermissionState } from "./refreshLoop";

export interface HostPreferences {
  rememberHostingState: boolean;
  launchAtLogin: boolean;
  closeToTray: boolean;
  silentAutostart: boolean;
}

export interface HostStatus {
  supported: boolean;
  hostId: string;
  hostName: string;
  listening: boolean;
  paused: boolean;
  port: number;
  hasStaticPin: boolean;
  dynamicTokenEnabled: boolean;
  dynamicToken: string | null;
  dynamicTokenExpiresAtMs: number;
  manualApprovalEnabled: boolean;
  screenCaptureGranted: boolean;
  preferences: HostPreferences;
  /// Hosting was on when the program last ran (kept for the next start).
  hostingRemembered: boolean;
  activeControllers: number;
  /// The names the connected controllers gave (texts from the network, shown as text).
  controllerNames: string[];
  trustedControllerCount: number;
  lastDisconnectReason: string | null;
  /// The settings files that did not read in this run: kept aside, their settings reset.
  settingsReset: SettingsReset[];
  /// The account's file, when it did not read in this run: the device started signed out
  /// (unless a saved sign-in took its place), which the account card tells.
  accountFileReset: SettingsReset | null;
  /// Controllers revoked in this run whose file did not take it: a restart would trust
  /// them again until it is saved.
  unsavedRevocations: UnsavedRevocation[];
}

export interface SettingsReset {
  file: string;
  keptAs: string;
  reason: string;
}

export interface UnsavedRevocation {
  controllerId: string;
  /// The name the controller gave (a text from the network, shown as text).
  controllerName: string;
  file: string;
  cause: string;
}

const UNSAVED_REVOCATION = {
  controllerId: ["text", "controller_id"],
  controllerName: (o) => asText(o.controller_name).trim() || "TaVo Controller",
  file: ["text", "file"],
  cause: ["text", "cause"],
} as const satisfies FieldTable;

const SETTINGS_RESET = {
  file: ["text", "file"],
  keptAs: ["text", "kept_as"],
  reason: ["text", "reason"],
} as const satisfies FieldTable;

/// The account's own file: not a setting of the host, and what it loses is the sign-in.
export const ACCOUNT_FILE = "account.json";

const HOST_PREFERENCES = {
  rememberHostingState: ["flag", "remember_hosting_state"],
  launchAtLogin: ["flag", "launch_at_login"],
  closeToTray: ["flag", "close_to_tray"],
  silentAutostart: ["flag", "silent_autostart"],
} as const satisfies FieldTable;

const HOST_STATUS = {
  supported: ["flag", "supported"],
  hostId: ["text", "host_id"],
  hostName: ["text", "host_name"],
  listening: ["flag", "listening"],
  paused: ["flag", "shield_paused"],
  port: ["number", "trp_port"],
  hasStaticPin: ["flag", "has_static_pin"],
  dynamicTokenEnabled: ["flag", "dynamic_token_enabled"],
  dynamicToken: (o) => asText(o.dynamic_token) || null,
  dynamicTokenExpiresAtMs: ["number", "dynamic_token_expires_at_ms"],
  manualApprovalEnabled: ["flag", "manual_approval_enabled"],
  screenCaptureGranted: ["flag", "screen_capture_granted"],
  preferences: (o) => readRecord(o, HOST_PREFERENCES),
  hostingRemembered: ["flag", "hosting_remembered"],
  activeControllers: (o) => asArray(o.active_controllers).length,
  controllerNames: (o) => asArray(o.active_controllers).map((c) => asText(asObject(c).client_name).trim() || "TaVo Controller"),
  trustedControllerCount: ["number", "trusted_controller_count"],
  lastDisconnectReason: (o) => asText(o.last_disconnect_reason) || null,
  settingsReset: (o) =>
    readRecords(o.settings_reset, SETTINGS_RESET, (reset) => reset.file !== "" && reset.file !== ACCOUNT_FILE),
  accountFileReset: (o) => readRecords(o.settings_reset, SETTINGS_RESET, (reset) => reset.file === ACCOUNT_FILE)[0] ?? null,
  unsavedRevocations: (o) => readRecords(o.unsaved_revocations, UNSAVED_REVOCATION, (r) => r.controllerId !== ""),
} as const satisfies FieldTable;

/// The host status, or null when the answer is no object.
export function readHostStatus(value: unknown): HostStatus | null {
  const o = objectOrNull(value);
  return o && readRecord(o, HOST_STATUS);
}

/// Hosting is on while the host listens and is not paused.
export const isHosting = (status: HostStatus | null): boolean => !!status && status.listening && !status.paused;

/// What this device as a host is doing, as its headline says it:
/// - "waits-for-screen": hosting was to resume at this start, but no screen is shared
///   (hosting needs a picture, and only the page starts the screen sharing);
/// - "stopped": hosting is off;
/// - "no-port": hosting is on but its listener could bind no port;
/// - "waiting": listening, nobody connected; "controlled": controllers are connected.
export type HostingPhase = "waits-for-screen" | "stopped" | "no-port" | "waiting" | "controlled";

export function hostingPhase(status: HostStatus): HostingPhase {
  if (status.paused) {
    const resumes = status.preferences.rememberHostingState && status.hostingRemembered;
    return resumes && !status.screenCaptureGranted ? "waits-for-screen" : "stopped";
  }
  if (!status.listening) return "no-port";
  return status.activeControllers > 0 ? "controlled" : "waiting";
}

/// The headline of the phase: a message key with its parameters.
export function hostingHeadline(status: HostStatus): { key: string; params?: Record<string, string> } {
  switch (hostingPhase(status)) {
    case "waits-for-screen":
      return { key: "settings.hostingWaits" };
    case "stopped":
      return { key: "settings.hostingOff" };
    case "no-port":
      return { key: "settings.hostingNoPort" };
    case "waiting":
      return { key: "settings.hostingWaitingController" };
    case "controlled":
      return { key: "settings.hostingControlledBy", params: { names: status.controllerNames.join(", ") } };
  }
}

export interface TrustedController {
  /// What a revocation names.
  id: string;
  name: string;
  platform: string;
  fingerprint: string;
  scopes: string[];
  lastUsedAtMs: number;
  expiresAtMs: number;
}

const TRUSTED_CONTROLLER = {
  id: (o) => asText(o.controller_id) || asText(o.pubkey_hex),
  name: ["text", "display_name"],
  platform: ["text", "platform"],
  fingerprint: ["text", "pubkey_fingerprint"],
  scopes: ["texts", "allowed_scopes"],
  lastUsedAtMs: ["number", "last_used_at_ms"],
  expiresAtMs: ["number", "expires_at_ms"],
} as const satisfies FieldTable;

/// The trusted controllers; entries without a controller id or key are left out.
export const readTrustedControllers = (value: unknown): TrustedController[] =>
  readRecords(value, TRUSTED_CONTROLLER, (controller) => controller.id !== "");

/// The scopes as the settings name them; "*" grants everything.
export function scopeKeys(scopes: string[]): string[] {
  if (scopes.includes("*")) return ["settings.scopeAll"];
  const known: Record<string, string> = {
    desktop_view: "settings.scopeDesktopView",
    desktop_control: "settings.scopeDesktopControl",
    file_transfer: "settings.scopeFileTransfer",
    terminal_exec: "settings.scopeTerminalExec",
  };
  return scopes.map((s) => known[s] ?? s);
}

export interface AuditRecord {
  tsMs: number;
  event: string;
  sessionId: string;
  detail: string;
}

const AUDIT_RECORD = {
  tsMs: ["number", "ts_ms"],
  event: ["text", "event"],
  sessionId: ["text", "session_id"],
  detail: ["text", "detail"],
} as const satisfies FieldTable;

export const readAuditRecords = (value: unknown): AuditRecord[] => readRecords(value, AUDIT_RECORD);

const PERMISSIONS = {
  supported: ["flag", "supported"],
  screenCaptureGranted: ["flag", "screen_capture_granted"],
  inputControlGranted: ["flag", "input_control_granted"],
} as const satisfies FieldTable;

/// The desktop permissions, or null when the answer is no object.
export function readPermissions(value: unknown): PermissionState | null {
  const o = objectOrNull(value);
  return o && readRecord(o, PERMISSIONS);
}

export interface LogSnapshot {
  text: string;
  totalLines: number;
  warnErrorCount: number;
  filePath: string;
}

const LOG_SNAPSHOT = {
  text: ["text", "log_text"],
  totalLines: ["number", "total_lines"],
  warnErrorCount: ["number", "warn_error_count"],
  filePath: ["text", "log_file_path"],
} as const satisfies FieldTable;

export const readLogSnapshot = (value: unknown): LogSnapshot => readRecord(value, LOG_SNAPSHOT);

/// The native PIN rules answer in Chinese; each rule has its message in both languages.
const PIN_RULES: [string, string][] = [
  ["长度不能少于", "settings.pinTooShort"],
  ["长度不能超过", "settings.pinTooLong"],
  ["不能包含空白字符", "settings.pinWhitespace"],
  ["复杂度不足", "settings.pinTooSimple"],
  ["常见弱口令", "settings.pinCommon"],
];

/// The message key of a PIN the native side refused, or null when the error is another one
/// (shown through the error mapping).
export function pinRuleKey(error: unknown): string | null {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return PIN_RULES.find(([needle]) => text.includes(needle))?.[1] ?? null;
}
