// Getting a terminal of a target ready: the host's terminal environment, the unlock
// check, then attaching a terminal the host already runs (or opening one). Commands and the
// wait between tries are injected, so the flow runs in node against scripted answers.
import { asArray, asNumber, asObject, asText, readRecord, type FieldTable } from "../../native/values";
import { type RemoteTarget } from "../shared/types";

export interface TerminalSummary {
  termId: string;
  state: string;
  currentOffset: number;
  exitCode: number | null;
  title: string;
}

export interface AttachedTerminal {
  summary: TerminalSummary;
  termNum: number;
  hydrateMode: string;
  payloadBase64: string;
}

const SUMMARY = {
  termId: ["text", "term_id"],
  state: ["text", "state"],
  currentOffset: ["number", "current_offset"],
  exitCode: (o) => (typeof o.exit_code === "number" ? o.exit_code : null),
  title: (o) => asText(o.custom_title) || asText(o.osc_title) || asText(o.foreground_cmd) || asText(o.shell) || asText(o.term_id),
} as const satisfies FieldTable;

/// A terminal as its host lists it, or null without a terminal id.
export function readSummary(value: unknown): TerminalSummary | null {
  const summary = readRecord(value, SUMMARY);
  return summary.termId ? summary : null;
}

export const readTerminalList = (value: unknown): TerminalSummary[] =>
  asArray(value)
    .map(readSummary)
    .filter((s): s is TerminalSummary => s !== null);

const ATTACHED = {
  termNum: ["number", "term_num"],
  hydrateMode: ["text", "hydrate_mode"],
  payloadBase64: ["text", "payload_base64"],
} as const satisfies FieldTable;

/// An attached terminal, or null when its summary is no terminal's.
export function readAttached(value: unknown): AttachedTerminal | null {
  const o = asObject(value);
  const summary = readSummary(o.summary);
  return summary && { summary, ...readRecord(o, ATTACHED) };
}

/// Platforms that run no remote terminals whatever their switches say (the phone rules): the
/// native side's list, held equal by test/contract/terminalRefusal.test.mjs.
export const NO_TERMINAL_PLATFORMS: ReadonlySet<string> = new Set(["ios", "ipados", "android", "harmonyos", "ohos", "openharmony"]);

/// Why a target offers no terminal, read from what its host lists of it: a message key, or
/// null when the target offers terminals. A host lists a terminal section only where its
/// terminals are on; without one, the host's platform tells whether they are switched off
/// there or never run at all.
export function terminalRefusalKey(hostPlatform: string, target: RemoteTarget): string | null {
  const terminal = target.capabilities.terminal;
  if (terminal !== null && typeof terminal === "object" && !Array.isArray(terminal)) return null;
  return NO_TERMINAL_PLATFORMS.has(hostPlatform.trim().toLowerCase()) ? "terminal.noneOnPlatform" : "terminal.offOnHost";
}

/// What the section shows after the environment check.
export type EnvironmentVerdict =
  | { kind: "continue" }
  | { kind: "unlock" }
  /// A message key of the catalogue.
  | { kind: "message"; key: string }
  /// An error text for the error mapping.
  | { kind: "error"; error: string };

/// The text of a command failure (the bridge rejects with the native error text).
export const errorOf = (error: unknown): string => (typeof error === "string" ? error : error instanceof Error ? error.message : String(error));

/// The answer of `check_remote_terminal_environment`, or the error it failed with.
export function environmentVerdict(outcome: { answer: unknown } | { error: unknown }): EnvironmentVerdict {
  if ("error" in outcome) {
    const text = errorOf(outcome.error);
    // Only a refusal of terminals as such ends here; anything else is found out by the
    // attach step, which retries.
    if (text.includes("PERM_TERMINAL_DISABLED") || text.includes("PLATFORM_CAP_UNSUPPORTED")) return { kind: "error", error: text };
    return { kind: "continue" };
  }
  const env = asObject(outcome.answer);
  if (env.user_logged_in === false) return { kind: "message", key: "terminal.errHostUserNotLoggedIn" };
  if (env.ready === false) {
    const hint = asText(env.hint);
    return hint ? { kind: "error", error: hint } : { kind: "message", key: "terminal.errTerminalDisabled" };
  }
  if (env.screen_locked === true && env.access_verified !== true) return { kind: "unlock" };
  return { kind: "continue" };
}

export interface UnlockVerdict {
  verified: boolean;
  attemptsUsed: number;
  maxAttempts: number;
  /// The host's message for the error mapping when not verified.
  message: string;
}

const UNLOCK = {
  verified: ["flag", "verified"],
  attemptsUsed: ["number", "attempts_used"],
  maxAttempts: ["number", "max_attempts"],
  message: ["text", "message"],
} as const satisfies FieldTable;

export const readUnlock = (value: unknown): UnlockVerdict => readRecord(value, UNLOCK);

export interface AttachCommands {
  list(): Promise<unknown>;
  attach(termId: string, knownOffset: number | null): Promise<unknown>;
  open(): Promise<unknown>;
  sleep(ms: number): Promise<void>;
}

export type AttachOutcome =
  | { kind: "attached"; terminal: AttachedTerminal }
  | { kind: "locked" }
  | { kind: "failed"; error: string };

export const ATTACH_TRIES = 3;
export const RETRY_STEP_MS = 320;

/// Attaches the first terminal not exited and not in `skip` (else the first listed not in
/// `skip`), or opens one when there is none. A locked screen stops at once; any other
/// failure waits 320 ms times the try number, up to three tries.
export async function attachOrOpen(
  commands: AttachCommands,
  skip: ReadonlySet<string> = new Set(),
  knownOffsets: ReadonlyMap<string, number> = new Map(),
): Promise<AttachOutcome> {
  let last = "";
  for (let attempt = 1; attempt <= ATTACH_TRIES; attempt++) {
    try {
      const listed = readTerminalList(await commands.list()).filter((t) => !skip.has(t.termId));
      const chosen = listed.find((t) => t.state !== "exited") ?? listed[0];
      const answer = chosen ? await commands.attach(chosen.termId, knownOffsets.get(chosen.termId) ?? null) : await commands.open();
      const terminal = readAttached(answer);
      if (!terminal) throw "terminal_attach_failed: the host's answer names no terminal";
      return { kind: "attached", terminal };
    } catch (error) {
      last = errorOf(error);
      if (last.includes("HOST_SCREEN_LOCKED")) return { kind: "locked" };
      if (attempt < ATTACH_TRIES) await commands.sleep(RETRY_STEP_MS * attempt);
    }
  }
  return { kind: "failed", error: last };
}

const GIB = 1024 ** 3;

/// The host's telemetry as the terminal's header says it, in the words `t` gives: its name,
/// then processor load and memory where the host measures them, then its terminals. A host
/// that measures nothing (the phone rules' record: no uptime, no memory) reports 0 for them,
/// which is left out rather than told as "0.0 / 0.0 GiB".
export function telemetryLine(telemetry: unknown, t: (key: string, params?: Record<string, string | number>) => string): string {
  const o = asObject(telemetry);
  const total = asNumber(o.mem_total_bytes);
  const measured = total > 0 || asNumber(o.uptime_secs) > 0;
  const terminals = asNumber(o.active_terminals);
  const gib = (bytes: number) => (bytes / GIB).toFixed(1);
  return [
    asText(o.hostname) || asText(o.os_name),
    measured ? t("terminal.telemetryCpu", { cpu: Math.round(asNumber(o.cpu_usage_pct)) }) : "",
    total > 0 ? t("terminal.telemetryMemory", { used: gib(asNumber(o.mem_used_bytes)), total: gib(total) }) : "",
    t(terminals === 1 ? "terminal.telemetryTerminal" : "terminal.telemetryTerminals", { terminals }),
  ]
    .filter((part) => part !== "")
    .join(" · ");
}
