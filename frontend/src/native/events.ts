// The events the page listens to, with readers for the payload keys it uses. A payload
// comes from the native side, often with texts from a host or the cloud: the readers take
// only what has the expected type and never treat a text as markup.
import { readAccount, type AccountView } from "./cloud";
import { listen as shellListen } from "./shell";
import { asObject, maybeBool, maybeNumber, maybeText, readRecord, type FieldTable, type Obj } from "./values";

export const EVENT_NAMES = [
  "remote-auth-pending",
  "incoming-control-approval",
  "agent-host-guard-updated",
  "account-profile-updated",
  "account-remotely-signed-out",
  "remote-host-transport-dropped",
  "remote-host-manually-disconnected",
  "remote-host-kicked-by-peer",
  "remote-launch-uri",
  "remote-package-opened",
  "remote-qr-login-uri",
  "tavo-crash-detected",
  "app-update-progress",
  "tavo-ui-preferences-updated",
  "navigate-main-section",
  "native-pointer-lock-released",
] as const;
export type EventName = (typeof EVENT_NAMES)[number];


export interface AuthPending {
  attemptId: string | null;
  hostId: string | null;
  /// The host's name, else its id.
  hostName: string;
  requestId: string | null;
  /// Seconds of the PIN prompt's countdown: max(5, timeout_secs), 60 without one.
  countdownSecs: number;
  credentialAccepted: boolean;
  manualApprovalActive: boolean;
}

export interface HostRef {
  hostId: string | null;
}

export interface SignedOut {
  by: string | null;
}

export interface LaunchRecord {
  host: string | null;
  target: string | null;
  packageName: string | null;
  orientation: string | null;
  standalone: boolean | null;
  title: string | null;
  addr: string | null;
}

export interface UpdateProgress {
  stage: string | null;
  version: string | null;
  downloadedBytes: number | null;
  totalBytes: number | null;
  percent: number | null;
  speedBps: number | null;
  detail: string | null;
}

export const MAIN_SECTIONS = ["devices", "wall", "stage", "apps", "transfer", "settings", "terminal"] as const;
export type MainSection = (typeof MAIN_SECTIONS)[number];

const AUTH_PENDING = {
  attemptId: ["maybeText", "attempt_id"],
  hostId: ["maybeText", "host_id"],
  hostName: (o) => maybeText(o.host_name) || maybeText(o.host_id) || "",
  requestId: ["maybeText", "request_id"],
  countdownSecs: (o) => {
    const timeout = maybeNumber(o.timeout_secs);
    return timeout === null ? 60 : Math.max(5, timeout);
  },
  credentialAccepted: (o) => maybeBool(o.credential_accepted) ?? false,
  manualApprovalActive: (o) => maybeBool(o.manual_approval_active) ?? false,
} as const satisfies FieldTable;

const LAUNCH_RECORD = {
  host: ["maybeText", "host"],
  target: ["maybeText", "target"],
  packageName: ["maybeText", "package_name"],
  orientation: ["maybeText", "orientation"],
  standalone: ["maybeBool", "standalone"],
  title: ["maybeText", "title"],
  addr: ["maybeText", "addr"],
} as const satisfies FieldTable;

const UPDATE_PROGRESS = {
  stage: ["maybeText", "stage"],
  version: ["maybeText", "version"],
  downloadedBytes: ["maybeNumber", "downloaded_bytes"],
  totalBytes: ["maybeNumber", "total_bytes"],
  percent: ["maybeNumber", "percent"],
  speedBps: ["maybeNumber", "speed_bps"],
  detail: ["maybeText", "detail"],
} as const satisfies FieldTable;

const hostRef = (p: unknown): HostRef => readRecord(p, { hostId: ["maybeText", "host_id"] } as const);
const nothing = (): null => null;

/// Each event's payload reader.
export const EVENT_READERS = {
  "remote-auth-pending": (p: unknown): AuthPending => readRecord(p, AUTH_PENDING),
  "incoming-control-approval": nothing,
  "agent-host-guard-updated": nothing,
  // The account session view as the native side sends it; nothing to show without one.
  "account-profile-updated": (p: unknown): AccountView | null => (Object.keys(asObject(p)).length ? readAccount(p) : null),
  "account-remotely-signed-out": (p: unknown): SignedOut => ({ by: maybeText(asObject(p).by) }),
  "remote-host-transport-dropped": hostRef,
  "remote-host-manually-disconnected": hostRef,
  "remote-host-kicked-by-peer": hostRef,
  "remote-launch-uri": (p: unknown): LaunchRecord => readRecord(p, LAUNCH_RECORD),
  "remote-package-opened": (p: unknown): string | null => maybeText(p) || null,
  // A computer's sign-in link the program was opened with, as text.
  "remote-qr-login-uri": (p: unknown): string | null => maybeText(p) || null,
  // The pending crash report as the native side sends it.
  "tavo-crash-detected": (p: unknown): Obj | null => (Object.keys(asObject(p)).length ? asObject(p) : null),
  "app-update-progress": (p: unknown): UpdateProgress => readRecord(p, UPDATE_PROGRESS),
  "tavo-ui-preferences-updated": (p: unknown): { language: string | null } => ({ language: maybeText(asObject(p).language) }),
  "navigate-main-section": (p: unknown): MainSection | null =>
    (MAIN_SECTIONS as readonly unknown[]).includes(p) ? (p as MainSection) : null,
  "native-pointer-lock-released": nothing,
} satisfies Record<EventName, (payload: unknown) => unknown>;

export type EventPayload<E extends EventName> = ReturnType<(typeof EVENT_READERS)[E]>;

/// Listens to one event with its payload read; resolves to the function that stops.
export function onNativeEvent<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): Promise<() => void> {
  const read = EVENT_READERS[event] as (payload: unknown) => EventPayload<E>;
  return shellListen<unknown>(event, (e) => handler(read(e.payload)));
}
