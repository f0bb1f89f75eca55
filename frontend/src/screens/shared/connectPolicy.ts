// How the connect flows read a refusal (does it ask for a PIN, is it a cooldown, does it
// forbid trying again) and when a dropped host is dialled again.

export const errorString = (error: unknown): string =>
  typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");

const COOLDOWN = ["auth_cooldown", "rate_limited", "auth_brute_force_locked", "暴力破解", "防护锁定", "保护锁定", "错误次数过多"];
const ASKS_PIN = [
  "pin_or_token_required",
  "invalid_pin_or_token",
  "unauthorized",
  "security pin",
  "security code",
  "安全码",
  "安全密码",
  "安全令牌",
  "连接密码",
  "动态码",
];
const BLOCKING = [
  "kicked_by_host_user",
  "agent_shield_paused",
  "manual_rejected",
  "manual_approval_rejected",
  "manual_approval_timeout",
  "host_unconfigured_security",
  "remote_control_disabled",
];

const has = (error: unknown, needles: string[]) => {
  const lower = errorString(error).toLowerCase();
  return needles.some((n) => lower.includes(n));
};

/// A security cooldown after too many wrong credentials.
export const isCooldown = (error: unknown): boolean => has(error, COOLDOWN);

/// A refusal that asks the user for the host's PIN (a cooldown never does).
export const asksForPin = (error: unknown): boolean => !isCooldown(error) && has(error, ASKS_PIN);

/// A refusal by the host or its user: no further automatic attempt.
export const isBlockingRefusal = (error: unknown): boolean => has(error, BLOCKING);

/// A relay's WebSocket address: the session behind it cannot be dialled again directly.
export const isRelayAddress = (addr: string): boolean => /^wss?:\/\//i.test(addr.trim());

export const RELAY_SESSION_EXPIRED = "relay_session_expired";
export const RECONNECT_MAX_ATTEMPTS = 24;
export const RECONNECT_SPACING_MS = 4_500;
export const RECONNECT_SCAN_MS = 450;

export interface ReconnectRecord {
  addr: string;
  /// The PIN last used for the host; kept in memory only.
  pin: string | null;
  attempts: number;
  lastAttemptAt: number | null;
}

export type ReconnectStep = "skip" | "drop" | "attempt";

/// What one round does with a record (before the attempt is counted).
export function reconnectStep(
  record: ReconnectRecord,
  now: number,
  { shown, blocked, inFlight }: { shown: boolean; blocked: boolean; inFlight: boolean },
): ReconnectStep {
  if (shown) return "drop";
  if (blocked || inFlight) return "skip";
  if (record.attempts >= RECONNECT_MAX_ATTEMPTS) return "drop";
  if (record.lastAttemptAt !== null && now - record.lastAttemptAt < RECONNECT_SPACING_MS) return "skip";
  return "attempt";
}

export type FailureOutcome = "block" | "drop" | "keep" | "keep-and-scan";

/// What a failed attempt leaves behind; `attempts` is the count including this attempt.
export function reconnectFailure(error: unknown, attempts: number): FailureOutcome {
  if (isBlockingRefusal(error)) return "block";
  if (asksForPin(error) || isCooldown(error)) return "drop";
  return attempts % 2 === 0 ? "keep-and-scan" : "keep";
}
