// This device as a host, as the settings screen reads it: the host status, the trusted
// controllers with their scopes, the security audit, the desktop permissions and the
// diagnostic log. Answers are read value by value; texts stay texts.
import { asArray, asNumber, asObject, asText } from "./types";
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
}

const flag = (v: unknown) => v === true;
/// An answer that must be an object to mean anything.
const record = (v: unknown) => (v !== null && typeof v === "object" && !Array.isArray(v) ? asObject(v) : null);

export function readHostStatus(value: unknown): HostStatus | null {
  const o = record(value);
  if (!o) return null;
  return {
    supported: flag(o.supported),
    hostId: asText(o.host_id),
    hostName: asText(o.host_name),
    listening: flag(o.listening),
    paused: flag(o.shield_paused),
    port: asNumber(o.trp_port),
    hasStaticPin: flag(o.has_static_pin),
    dynamicTokenEnabled: flag(o.dynamic_token_enabled),
    dynamicToken: asText(o.dynamic_token) || null,
    dynamicTokenExpiresAtMs: asNumber(o.dynamic_token_expires_at_ms),
    manualApprovalEnabled: flag(o.manual_approval_enabled),
    screenCaptureGranted: flag(o.screen_capture_granted),
    preferences: {
      rememberHostingState: flag(o.remember_hosting_state),
      launchAtLogin: flag(o.launch_at_login),
      closeToTray: flag(o.close_to_tray),
      silentAutostart: flag(o.silent_autostart),
    },
    hostingRemembered: flag(o.hosting_remembered),
    activeControllers: asArray(o.active_controllers).length,
    controllerNames: asArray(o.active_controllers).map((c) => asText(asObject(c).client_name).trim() || "TaVo Controller"),
    trustedControllerCount: asNumber(o.trusted_controller_count),
    lastDisconnectReason: asText(o.last_disconnect_reason) || null,
  };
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

export function readTrustedControllers(value: unknown): TrustedController[] {
  const out: TrustedController[] = [];
  for (const entry of asArray(value)) {
    const o = asObject(entry);
    const id = asText(o.controller_id) || asText(o.pubkey_hex);
    if (!id) continue;
    out.push({
      id,
      name: asText(o.display_name),
      platform: asText(o.platform),
      fingerprint: asText(o.pubkey_fingerprint),
      scopes: asArray(o.allowed_scopes).filter((s): s is string => typeof s === "string"),
      lastUsedAtMs: asNumber(o.last_used_at_ms),
      expiresAtMs: asNumber(o.expires_at_ms),
    });
  }
  return out;
}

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

export function readAuditRecords(value: unknown): AuditRecord[] {
  return asArray(value).map((entry) => {
    const o = asObject(entry);
    return { tsMs: asNumber(o.ts_ms), event: asText(o.event), sessionId: asText(o.session_id), detail: asText(o.detail) };
  });
}

export function readPermissions(value: unknown): PermissionState | null {
  const o = record(value);
  if (!o) return null;
  return {
    supported: flag(o.supported),
    screenCaptureGranted: flag(o.screen_capture_granted),
    inputControlGranted: flag(o.input_control_granted),
  };
}

export interface LogSnapshot {
  text: string;
  totalLines: number;
  warnErrorCount: number;
  filePath: string;
}

export function readLogSnapshot(value: unknown): LogSnapshot {
  const o = asObject(value);
  return {
    text: asText(o.log_text),
    totalLines: asNumber(o.total_lines),
    warnErrorCount: asNumber(o.warn_error_count),
    filePath: asText(o.log_file_path),
  };
}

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
