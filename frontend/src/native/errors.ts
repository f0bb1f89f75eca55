// Native error texts as user messages. The rules are tried in order and the first match
// wins; the page reads nothing else out of an error text than the cooldown seconds, the
// fingerprints of a changed host key and the devices an ambiguous link names. After the main table come the refusal tables
// (native/refusals.ts); a text no rule knows is shown itself, without its leading machine
// code.
import { translate, type Language } from "../i18n/catalog";
import { refusalKey } from "./refusals";

export type ErrorMessage =
  | { key: string; params?: Record<string, string | number> }
  | { text: string };

type Rule = (text: string, lower: string) => ErrorMessage | null;

const GENERIC: ErrorMessage = { key: "errors.genericOperationFailed" };

const contains = (text: string, needles: string[]) => needles.some((n) => text.includes(n));
const containsCi = (lower: string, needles: string[]) => needles.some((n) => lower.includes(n.toLowerCase()));

/// Case-blind containment of any of the needles.
const anyOf =
  (key: string, ...needles: string[]): Rule =>
  (_text, lower) =>
    containsCi(lower, needles) ? { key } : null;

/// Exact (case-sensitive) containment of any of the needles.
const anyExact =
  (key: string, ...needles: string[]): Rule =>
  (text) =>
    contains(text, needles) ? { key } : null;

/// The seconds of a cooldown: after a marker first, else before a unit; 0 means none.
export function cooldownSeconds(text: string): number | null {
  const afterMarker = /(?:retry_after_s=|locked_s=|in |after |请)\s*(?<!\d)(\d{1,4})(?!\d)/i.exec(text);
  const beforeUnit = /(?<!\d)(\d{1,4})\s*(?:seconds|sec|s|秒)(?![a-z])/i.exec(text);
  const seconds = Number((afterMarker ?? beforeUnit)?.[1] ?? 0);
  return seconds > 0 ? seconds : null;
}

const HOST_KEY_CHANGED = /\[HOST_KEY_CHANGED host=[^\s\]]+ old=([^\s\]]+) new=([^\s\]]+)\]/;
// The devices a link's ambiguous host name matches, as the refusal lists them.
const LAUNCH_HOST_AMBIGUOUS = /^LAUNCH_HOST_AMBIGUOUS: .*\(([^()]+)\); put the device id/;
const REJECTED = ["manual_approval_rejected", "manual_rejected", "auth_manual_rejected"];
const PEER_GONE = ["disconnected", "remote peer disconnected", "remote connection closed", "relay_session_expired"];
const CODE = "[A-Za-z0-9]+(?:_[A-Za-z0-9]+)*";
const LEADING_CODE = new RegExp(`^${CODE}:\\s*`);
// A bare code: words joined by underscores, or one upper-case word ("TIMEOUT").
const BARE_CODE = new RegExp(`^(?:[A-Za-z0-9]+(?:_[A-Za-z0-9]+)+|[A-Z0-9]+)$`);

// A change the disk did not take: the file, the cause, and what holds all the same. First
// of the rules, since a path may hold any word another rule looks for.
const SAVE_FAILED = /^SAVE_FAILED: (.+?) was not saved: (.+)$/s;
const NO_SPACE = /^no space left on the disk of (.+)$/s;
const SAVE_HELD: [string, string][] = [
  ["; hosting stopped, but it resumes at the next start", "errors.saveFailedHostingResumes"],
  ["; the revocation holds and is saved as soon as the disk takes it", "errors.saveFailedRevocationKept"],
  ["; agents stay paused until the program ends", "errors.saveFailedHeldForThisRun"],
];

function saveFailedMessage(text: string): ErrorMessage | null {
  const m = SAVE_FAILED.exec(text);
  if (!m) return text.includes("SAVE_FAILED") ? { key: "errors.saveFailedPlain" } : null;
  const [, file, said] = m;
  for (const [tail, key] of SAVE_HELD) {
    if (said.endsWith(tail)) return { key, params: { file, cause: said.slice(0, -tail.length) } };
  }
  const full = NO_SPACE.exec(said);
  return full ? { key: "errors.saveNoSpace", params: { file, folder: full[1] } } : { key: "errors.saveFailed", params: { file, cause: said } };
}

/// The cooldown message, with its seconds when the text names them.
function cooldownMessage(text: string): ErrorMessage {
  const sec = cooldownSeconds(text);
  return sec === null ? { key: "errors.authCooldownNoSec" } : { key: "errors.authCooldown", params: { sec } };
}

const RULES: Rule[] = [
  (text) => (text === "" ? GENERIC : null),
  (text) => saveFailedMessage(text),
  (text, lower) => (containsCi(lower, ["auth_cooldown", "rate_limited", "auth_brute_force_locked"]) ? cooldownMessage(text) : null),
  anyOf("errors.hostUnconfiguredSecurity", "HOST_UNCONFIGURED_SECURITY", "remote_control_disabled", "auth_remote_control_disabled"),
  (_text, lower) =>
    containsCi(lower, ["manual_approval_timeout", "auth_manual_timeout"]) ||
    (containsCi(lower, REJECTED) && containsCi(lower, ["timeout", "超时"]))
      ? { key: "errors.manualApprovalTimeout" }
      : null,
  anyOf("errors.manualApprovalRejected", ...REJECTED),
  anyOf("errors.pinOrTokenRequired", "PIN_OR_TOKEN_REQUIRED"),
  (_text, lower) =>
    lower.includes("invalid_pin_or_token") || /\bunauthorized\b/.test(lower) ? { key: "errors.invalidPinOrToken" } : null,
  (text) => {
    const m = HOST_KEY_CHANGED.exec(text);
    return m ? { key: "errors.hostKeyChanged", params: { oldFp: m[1], newFp: m[2] } } : null;
  },
  anyOf("errors.e2eeOrIdentityMismatch", "E2EE_REQUIRED", "HOST_IDENTITY_MISMATCH", "INVALID_CONTROLLER_SIGNATURE"),
  anyOf("errors.agentShieldPaused", "AGENT_SHIELD_PAUSED"),
  anyOf("tavo.targetHostingDisabledToast", "TARGET_HOSTING_DISABLED"),
  anyOf("tavo.kickedByHostToast", "KICKED_BY_HOST_USER"),
  anyOf("tavo.targetOfflineSignalingToast", "TARGET_OFFLINE_SIGNALING", "not currently connected to signaling gateway"),
  anyOf("tavo.selfConnectionForbiddenToast", "SELF_CONNECTION_FORBIDDEN"),
  anyOf("tavo.crossAccountForbiddenToast", "CROSS_ACCOUNT_FORBIDDEN", "cross-account control is disabled"),
  anyOf("errors.relayQuotaExceeded", "RELAY_QUOTA_EXCEEDED", "BPU_INSUFFICIENT"),
  anyExact("terminal.errTerminalDisabled", "PERM_TERMINAL_DISABLED"),
  anyExact("errors.mcpDisabled", "PERM_MCP_DISABLED"),
  anyExact("errors.privilegedPortBlocked", "PERM_PRIVILEGED_PORT_BLOCKED"),
  anyExact("terminal.errHostUserNotLoggedIn", "HOST_USER_NOT_LOGGED_IN"),
  anyExact("terminal.errHostScreenLocked", "HOST_SCREEN_LOCKED"),
  anyExact("terminal.errVerifyRateLimited", "TERM_VERIFY_RATE_LIMITED"),
  anyExact("terminal.errVerifyFailed", "TERM_VERIFY_FAILED"),
  anyExact("terminal.errPlatformUnsupported", "PLATFORM_CAP_UNSUPPORTED", "CAPABILITY_UNSUPPORTED"),
  anyExact("terminal.errSessionLimit", "SESSION_TERMINAL_LIMIT"),
  anyExact("stage.errVirtualDisplayLimit", "VIRTUAL_DISPLAY_LIMIT_REACHED"),
  anyExact("stage.errVirtualDisplayIddMissing", "VIRTUAL_DISPLAY_IDD_MISSING", "VIRTUAL_DISPLAY_DRIVER_MISSING"),
  anyExact(
    "stage.errVirtualDisplayUnsupported",
    "VIRTUAL_DISPLAY_UNSUPPORTED",
    "VIRTUAL_DISPLAY_DESKTOP_ONLY",
    "VIRTUAL_DISPLAY_OS_UNSUPPORTED",
    "VIRTUAL_DISPLAY_NO_FREE_OUTPUT",
    "VIRTUAL_DISPLAY_XRANDR_MISSING",
    "VIRTUAL_DISPLAY_X11_UNAVAILABLE",
  ),
  anyExact("stage.errVirtualDisplayPhysicalProtected", "VIRTUAL_DISPLAY_PHYSICAL_PROTECTED"),
  anyExact("stage.errVirtualDisplayNotFound", "VIRTUAL_DISPLAY_NOT_FOUND"),
  (text, lower) =>
    contains(text, ["VIRTUAL_DISPLAY_CREATE_FAILED", "VIRTUAL_DISPLAY_REMOVE_FAILED", "VIRTUAL_DISPLAY_ENABLE_FAILED"]) ||
    containsCi(lower, ["create_virtual_display_failed", "remove_virtual_display_failed"])
      ? { key: "stage.errVirtualDisplayFailed" }
      : null,
  anyOf("errors.displayResolutionFailed", "set_display_resolution_failed", "display_modes_failed"),
  anyOf("errors.pathTraversalForbidden", "path traversal", "PATH_TRAVERSAL_FORBIDDEN"),
  anyOf("errors.fileTooLarge", "exceeds 16 GiB safety limit", "FILE_TOO_LARGE"),
  anyOf(
    "errors.permissionDenied",
    "PERMISSION_DENIED",
    "access is denied",
    "operation not permitted",
    "os error 13",
    "os error 5",
    "拒绝访问",
    "权限不足",
  ),
  anyOf("webLocal.browserWssRequired", "BROWSER_WSS_REQUIRED"),
  anyOf("webLocal.hostKeyChanged", "HOST_KEY_CHANGED"),
  anyOf("errors.rpcTimedOut", "remote RPC timed out", "REMOTE_RPC_TIMED_OUT", "pre-auth WS upgrade timeout"),
  (_text, lower) => (PEER_GONE.includes(lower) ? { key: "errors.peerDisconnected" } : null),
  (text) => {
    const m = LAUNCH_HOST_AMBIGUOUS.exec(text);
    return m ? { key: "refusal.launchHostAmbiguousIds", params: { ids: m[1] } } : null;
  },
  // The codes and fixed texts of the refusal tables, each with its sentence.
  (text) => {
    const key = refusalKey(text);
    return key === "cooldown" ? cooldownMessage(text) : key ? { key } : null;
  },
];

/// The message for a native error text (or any thrown value).
export function mapNativeError(error: unknown): ErrorMessage {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  const lower = text.toLowerCase();
  for (const rule of RULES) {
    const message = rule(text, lower);
    if (message) return message;
  }
  const rest = text.replace(LEADING_CODE, "").trim();
  return rest === "" || BARE_CODE.test(rest) ? GENERIC : { text: rest };
}

/// The message as text in the interface language: plain text, never markup.
export function errorText(error: unknown, language: Language): string {
  const message = mapNativeError(error);
  return "text" in message ? message.text : translate(language, message.key, message.params);
}
