// The main window's refresh schedule: periodic jobs that each run one at a time, whose
// period follows the window's state (null = not now). Pure: the clock is injected, so the
// periods and the one-at-a-time rule are tested in node.
import type { Clock } from "../../live/clock";
import type { ConnectedHost } from "./types";

export type { Clock };

export const HOSTS_FAST_MS = 1_200;
export const HOSTS_SLOW_MS = 2_500;
export const HOST_STATUS_MS = 3_000;
export const LAN_PERIOD_MS = 10_000;
export const LAN_SCAN_MS = 850;
export const RECONNECT_MS = 2_000;
export const MCP_STATES_MS = 2_000;

const isTransitioning = (hosts: ConnectedHost[]) =>
  hosts.some((h) => h.targets.some((t) => t.status === "starting" || t.status === "stopping"));

/// `list_connected_hosts`: fast while a target starts or stops or a reconnection is
/// pending, else slow while some host is connected. A standalone or "vm" window refreshes
/// only in the fast case.
export function connectedHostsPeriod(hosts: ConnectedHost[], reconnectPending: boolean, sessionWindow: boolean): number | null {
  if (reconnectPending || isTransitioning(hosts)) return HOSTS_FAST_MS;
  if (sessionWindow) return null;
  return hosts.some((h) => h.connected) ? HOSTS_SLOW_MS : null;
}

/// LAN hosts: only while the devices section is shown and the page is visible.
export const lanScanPeriod = (devicesShown: boolean, pageVisible: boolean): number | null =>
  devicesShown && pageVisible ? LAN_PERIOD_MS : null;

/// Reconnection: in the main window while some host has a reconnect record.
export const reconnectPeriod = (mainWindow: boolean, records: number): number | null =>
  mainWindow && records > 0 ? RECONNECT_MS : null;

/// The agents' control states: the main window on the larger layout only.
export const mcpStatesPeriod = (mainWindow: boolean, isPhone: boolean): number | null =>
  mainWindow && !isPhone ? MCP_STATES_MS : null;

export interface Job {
  name: string;
  /// The period now, or null while the job should not run.
  period(): number | null;
  run(): Promise<unknown>;
  /// Run at once when the job becomes due again after being off (the LAN scan on showing
  /// the devices section); otherwise the first run follows one period later.
  runOnWake?: boolean;
}

interface Slot {
  job: Job;
  timer: unknown;
  dueAt: number | null;
  running: boolean;
  lastRunAt: number | null;
}

/// Runs each job at its period, never two runs of one job at once; failures are ignored
/// (the next period retries). `poke()` re-reads the periods after a state change.
export class Scheduler {
  #slots: Slot[];
  #stopped = false;

  constructor(
    jobs: Job[],
    private readonly clock: Clock,
  ) {
    this.#slots = jobs.map((job) => ({ job, timer: null, dueAt: null, running: false, lastRunAt: null }));
  }

  start(): void {
    this.poke();
  }

  stop(): void {
    this.#stopped = true;
    for (const slot of this.#slots) this.#cancel(slot);
  }

  /// Re-plans every job that is not running: off jobs are cancelled, a shorter period
  /// brings the next run forward.
  poke(): void {
    for (const slot of this.#slots) if (!slot.running) this.#plan(slot);
  }

  /// Runs a job now (unless it is running) and plans its next run after it.
  runNow(name: string): Promise<void> {
    const slot = this.#slots.find((s) => s.job.name === name);
    return slot && !slot.running ? this.#run(slot) : Promise.resolve();
  }

  #cancel(slot: Slot): void {
    if (slot.timer !== null) this.clock.clearTimeout(slot.timer);
    slot.timer = null;
    slot.dueAt = null;
  }

  #plan(slot: Slot): void {
    if (this.#stopped) return;
    const period = slot.job.period();
    if (period === null) {
      this.#cancel(slot);
      slot.lastRunAt = null;
      return;
    }
    const now = this.clock.now();
    const base = slot.lastRunAt ?? (slot.job.runOnWake ? now - period : now);
    const dueAt = Math.max(now, base + period);
    if (slot.dueAt !== null && slot.dueAt <= dueAt) return;
    this.#cancel(slot);
    slot.dueAt = dueAt;
    if (slot.lastRunAt === null) slot.lastRunAt = base;
    slot.timer = this.clock.setTimeout(() => {
      slot.timer = null;
      slot.dueAt = null;
      void this.#run(slot);
    }, dueAt - now);
  }

  async #run(slot: Slot): Promise<void> {
    if (this.#stopped) return;
    this.#cancel(slot);
    slot.running = true;
    slot.lastRunAt = this.clock.now();
    try {
      await slot.job.run();
    } catch {
      // Refresh failures wait for the next period.
    } finally {
      slot.running = false;
      this.#plan(slot);
    }
  }
}
