// This device while it is being controlled: what the guard reads out of
// `get_agent_host_status` and the four things the person at the device can do. Names and
// addresses come from controllers over the network: they stay plain text.
import type { CommandInput } from "../../native/args";
import { hostingHeadline, hostingPhase, readHostStatus, type HostingPhase } from "../shared/hostModel";
import { asArray, asObject, readRecord, readRecords, type FieldTable } from "../../native/values";

export interface ActiveController {
  sessionId: string;
  clientName: string;
  clientPlatform: string;
  peerAddr: string;
  isRelay: boolean;
  connectedAtMs: number;
}

export interface PendingApproval {
  requestId: string;
  clientName: string;
  clientPlatform: string;
  peerAddr: string;
  expiresAtMs: number;
}

export interface GuardView {
  controllers: ActiveController[];
  approvals: PendingApproval[];
  /// Hosting is paused (stopped): no controller is admitted.
  paused: boolean;
  listening: boolean;
  /// What hosting is doing (null before a status was read), and its headline.
  phase: HostingPhase | null;
  headline: { key: string; params?: Record<string, string> };
}

const CONTROLLER = {
  sessionId: ["text", "session_id"],
  clientName: ["text", "client_name"],
  clientPlatform: ["text", "client_platform"],
  peerAddr: ["text", "peer_addr"],
  isRelay: ["flag", "is_relay"],
  connectedAtMs: ["number", "connected_at_ms"],
} as const satisfies FieldTable;

const APPROVAL = {
  requestId: ["text", "request_id"],
  clientName: ["text", "client_name"],
  clientPlatform: ["text", "client_platform"],
  peerAddr: ["text", "peer_addr"],
  expiresAtMs: ["number", "expires_at_ms"],
} as const satisfies FieldTable;

function readApproval(value: unknown): PendingApproval | null {
  const approval = readRecord(value, APPROVAL);
  return approval.requestId ? approval : null;
}

/// The guard's view of a host status answer: the list of pending approvals where the
/// status carries one, with the single `pending_approval` merged in (each request once).
export function readGuardView(status: unknown): GuardView {
  const o = asObject(status);
  const approvals: PendingApproval[] = [];
  for (const entry of [...asArray(o.pending_approvals), o.pending_approval]) {
    const approval = readApproval(entry);
    if (approval && !approvals.some((a) => a.requestId === approval.requestId)) approvals.push(approval);
  }
  const host = readHostStatus(status);
  return {
    controllers: readRecords(o.active_controllers, CONTROLLER, (c) => c.sessionId !== ""),
    approvals,
    paused: o.shield_paused === true,
    listening: o.listening === true,
    phase: host ? hostingPhase(host) : null,
    headline: host ? hostingHeadline(host) : { key: "settings.hostTitle" },
  };
}

/// Whole seconds left of an approval request (never negative).
export function secondsLeft(approval: PendingApproval, nowMs: number): number {
  return Math.max(0, Math.ceil((approval.expiresAtMs - nowMs) / 1000));
}

/// The commands the guard calls, injected so the flows run without a native side.
export interface GuardCommands {
  get_agent_host_status(): Promise<unknown>;
  resolve_incoming_control_approval(input: CommandInput<"resolve_incoming_control_approval">): Promise<unknown>;
  disconnect_active_agent_sessions(input: CommandInput<"disconnect_active_agent_sessions">): Promise<unknown>;
  stop_all_agent_sessions(input: CommandInput<"stop_all_agent_sessions">): Promise<unknown>;
  set_host_guard_collapsed(input: CommandInput<"set_host_guard_collapsed">): Promise<unknown>;
  request_mobile_screen_capture(): Promise<unknown>;
  resume_agent_hosting(): Promise<unknown>;
}

/// What the guard shows after an action: a message key for a toast, or the error.
export interface GuardFeedback {
  toast(key: string): void;
  error(error: unknown): void;
}

export const GUARD_DISCONNECT_REASON = "in_app_guard_disconnect";
export const GUARD_PAUSE_REASON = "in_app_guard_pause_host";

/// The guard's actions. Each answers the new status (or null after a failure, which has
/// been shown), so the screen shows the outcome without waiting for the next refresh.
export class GuardActions {
  constructor(
    private readonly commands: GuardCommands,
    private readonly feedback: GuardFeedback,
  ) {}

  async #attempt(work: () => Promise<unknown>, toastKey?: string): Promise<unknown | null> {
    try {
      const status = await work();
      if (toastKey) this.feedback.toast(toastKey);
      return status;
    } catch (error) {
      this.feedback.error(error);
      return null;
    }
  }

  /// Admits or refuses the request. Only the decision goes over: admitting never makes the
  /// controller trusted from here.
  decide(requestId: string, approved: boolean): Promise<unknown | null> {
    return this.#attempt(() => this.commands.resolve_incoming_control_approval({ requestId, approved }));
  }

  disconnect(): Promise<unknown | null> {
    return this.#attempt(
      () => this.commands.disconnect_active_agent_sessions({ reason: GUARD_DISCONNECT_REASON }),
      "tavo.guardDisconnectedToast",
    );
  }

  stopHosting(): Promise<unknown | null> {
    return this.#attempt(
      () => this.commands.stop_all_agent_sessions({ reason: GUARD_PAUSE_REASON }),
      "agentShield.stoppedToast",
    );
  }

  /// Hosting that waits for the screen: shares it, then resumes hosting (its answer is the
  /// new status); a refused share ends there with its error.
  shareScreenAndResume(): Promise<unknown | null> {
    return this.#attempt(async () => {
      await this.commands.request_mobile_screen_capture();
      return this.commands.resume_agent_hosting();
    });
  }

  async setCollapsed(collapsed: boolean): Promise<void> {
    await this.#attempt(() => this.commands.set_host_guard_collapsed({ collapsed }));
  }
}
