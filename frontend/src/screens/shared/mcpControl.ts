// What AI agents may do on the hosts right now, as the main window's strip shows it: the
// control states the native side lists (only hosts that are paused, out of the view mode
// or held, and the global pause first while it is on), read every 2 s, and the human's
// pause. The commands are injected, so the strip's rules run in node.
import type { CommandInput } from "../../native/args";
import type { CommandName } from "../../native/commandTable";
import { asArray, asNumber, asText, flag, isObject, maybeNumber } from "../../native/values";
import type { ConnectedHost } from "./types";

/// The host id of the pause that holds every host.
export const GLOBAL_PAUSE = "__global__";

export interface ControlState {
  hostId: string;
  /// "view", "background" or "operate" (another text is shown as it is).
  mode: string;
  /// "none", "agent" or "human".
  holder: string;
  paused: boolean;
  /// What is left of the agent's lease on the mode; null without one.
  leaseMs: number | null;
  epoch: number;
}

/// The answer of `get_mcp_control_states`; entries without a host id are left out.
export function readControlStates(value: unknown): ControlState[] {
  return asArray(value).flatMap((o) => {
    if (!isObject(o) || asText(o.host_id).trim() === "") return [];
    const leaseMs = maybeNumber(o.mode_lease_remaining_ms);
    return [
      {
        hostId: asText(o.host_id),
        mode: asText(o.mode, "view"),
        holder: asText(o.holder, "none"),
        paused: flag(o.paused),
        leaseMs: leaseMs === null ? null : Math.max(0, leaseMs),
        epoch: asNumber(o.epoch),
      },
    ];
  });
}

export interface StripRow extends ControlState {
  /// The host's name as it gave it (a text from the network), its id when not connected.
  name: string;
  global: boolean;
}

/// The strip's rows: the global pause first, host names from the connected hosts.
export function stripRows(states: ControlState[], hosts: ConnectedHost[]): StripRow[] {
  const rows = states.map((s) => {
    const global = s.hostId === GLOBAL_PAUSE;
    const host = global ? undefined : hosts.find((h) => h.hostId === s.hostId);
    return { ...s, global, name: host?.hostName || s.hostId };
  });
  return [...rows.filter((r) => r.global), ...rows.filter((r) => !r.global)];
}

const STATE_KEYS = ["hostId", "mode", "holder", "paused", "leaseMs", "epoch"] as const;

function sameStates(a: ControlState[], b: ControlState[] | null): boolean {
  return !!b && a.length === b.length && a.every((s, i) => STATE_KEYS.every((k) => s[k] === b[i][k]));
}

export const globallyPaused = (states: ControlState[] | null): boolean =>
  !!states && states.some((s) => s.hostId === GLOBAL_PAUSE && s.paused);

/// Why "pause all" has nothing to do, as a message key, or null when it has: every host is
/// paused already, or no agent holds a host and no host is connected for one to act on
/// (an agent watching a connected host in the view mode is not listed, and is paused too).
export function pauseAllIdle(states: ControlState[] | null, connectedHosts: number): string | null {
  if (globallyPaused(states)) return "mcp.pauseAllHeld";
  return (states ?? []).length === 0 && connectedHosts === 0 ? "mcp.pauseAllNothing" : null;
}

/// What the pause key does with the states last read. A host missing from the list is not
/// paused (the list names only the hosts something holds), nor is a host connected later:
/// so everything is paused only under the global pause, and then the key resumes all (after
/// the user confirms); in every other case it sets the global pause. Without any answer yet
/// it pauses, the side that cannot hurt.
export function pauseKeyAction(states: ControlState[] | null): "pause-all" | "resume-all" {
  return globallyPaused(states) && states!.every((s) => s.paused) ? "resume-all" : "pause-all";
}

/// Ctrl (Cmd on a Mac) with Alt, Shift and P, by the key's place, since Alt and Shift change
/// the character it types.
export function isPauseKey(e: { code: string; key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): boolean {
  return (e.ctrlKey || e.metaKey) && e.altKey && e.shiftKey && (e.code === "KeyP" || e.key.toLowerCase() === "p");
}

export interface McpStripState {
  /// The states of the last good answer; null before the first.
  states: ControlState[] | null;
  /// The pause key found everything paused: resuming waits for the user's yes.
  confirmResume: boolean;
  busy: boolean;
}

export const INITIAL_MCP_STRIP: McpStripState = { states: null, confirmResume: false, busy: false };

/// The part of the window's store the strip's actions use.
export interface StripStore {
  readonly state: { mcpStrip: McpStripState };
  set(patch: (state: { mcpStrip: McpStripState }) => { mcpStrip: McpStripState }): void;
  toastError(error: unknown): void;
}

type Call = <N extends CommandName>(name: N, input?: CommandInput<N>) => Promise<unknown>;

/// The strip's actions over the store's `mcpStrip`. A refused command shows its mapped
/// message and leaves the states as last read; a failed refresh changes nothing.
export class McpControls {
  constructor(
    private readonly call: Call,
    private readonly store: StripStore,
  ) {}

  #patch(patch: Partial<McpStripState>): void {
    this.store.set((s) => ({ mcpStrip: { ...s.mcpStrip, ...patch } }));
  }

  /// A read that brings what is shown changes nothing, so the window is not drawn again
  /// every 2 s for nothing.
  async refresh(): Promise<void> {
    const states = readControlStates(await this.call("get_mcp_control_states"));
    if (!sameStates(states, this.store.state.mcpStrip.states)) this.#patch({ states });
  }

  /// Runs the pause changes one after the other, then reads the states again.
  async #change(changes: [string, boolean][]): Promise<void> {
    this.#patch({ busy: true, confirmResume: false });
    try {
      for (const [hostId, paused] of changes) await this.call("set_mcp_human_pause", { hostId, paused });
    } catch (error) {
      this.store.toastError(error);
    } finally {
      this.#patch({ busy: false });
    }
    await this.refresh().catch(() => {});
  }

  setPaused(hostId: string, paused: boolean): Promise<void> {
    return this.#change([[hostId, paused]]);
  }

  pauseAll(): Promise<void> {
    return this.#change([[GLOBAL_PAUSE, true]]);
  }

  /// The global pause and every host the states list.
  resumeAll(): Promise<void> {
    const hosts = (this.store.state.mcpStrip.states ?? []).filter((s) => s.hostId !== GLOBAL_PAUSE).map((s) => s.hostId);
    return this.#change([[GLOBAL_PAUSE, false], ...hosts.map((h): [string, boolean] => [h, false])]);
  }

  /// The pause key: pauses at once, or, when the states last read say everything is
  /// paused, reads them again and asks before resuming.
  async pauseKey(): Promise<void> {
    if (pauseKeyAction(this.store.state.mcpStrip.states) === "pause-all") return this.pauseAll();
    await this.refresh().catch(() => {});
    if (pauseKeyAction(this.store.state.mcpStrip.states) === "resume-all") this.#patch({ confirmResume: true });
    else await this.pauseAll();
  }

  cancelResume(): void {
    this.#patch({ confirmResume: false });
  }
}
