// A refresh that repeats while its screen is shown: one round at a time, the next one a
// period after the last has finished (so a slow native side is never asked twice at once),
// and a round at once on request (focus, the page becoming visible, after a change).
// Failures are the round's own business: the loop goes on at the next period.

export interface TimerClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

export const realClock: TimerClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export class RefreshLoop {
  #timer: unknown = null;
  #running = false;
  #again = false;
  #stopped = true;

  constructor(
    private readonly round: () => Promise<unknown>,
    /// Milliseconds until the next round, asked after each round (it may depend on what it read).
    private readonly period: () => number,
    private readonly clock: TimerClock = realClock,
  ) {}

  /// Starts with a round at once.
  start(): void {
    if (!this.#stopped) return;
    this.#stopped = false;
    void this.#run();
  }

  stop(): void {
    this.#stopped = true;
    this.#cancelTimer();
  }

  /// A round now; one under way is followed by another as soon as it ends.
  kick(): void {
    if (this.#stopped) return;
    if (this.#running) {
      this.#again = true;
      return;
    }
    this.#cancelTimer();
    void this.#run();
  }

  #cancelTimer(): void {
    if (this.#timer !== null) this.clock.clearTimeout(this.#timer);
    this.#timer = null;
  }

  async #run(): Promise<void> {
    this.#running = true;
    try {
      await this.round();
    } catch {
      // Retried at the next period.
    }
    this.#running = false;
    if (this.#stopped) return;
    if (this.#again) {
      this.#again = false;
      void this.#run();
      return;
    }
    this.#timer = this.clock.setTimeout(() => {
      this.#timer = null;
      void this.#run();
    }, this.period());
  }
}

/// The desktop permission record, as far as the refresh period needs it.
export interface PermissionState {
  supported: boolean;
  screenCaptureGranted: boolean;
  inputControlGranted: boolean;
}

export const SETTINGS_SETTLED_MS = 2_500;
export const SETTINGS_WAITING_MS = 750;

/// The settings screen refreshes quickly only while a permission the platform has is still
/// missing (the user is granting it in the system's dialog); otherwise at the slow pace.
export function settingsRefreshPeriod(permissions: PermissionState | null): number {
  if (!permissions || !permissions.supported) return SETTINGS_SETTLED_MS;
  return permissions.screenCaptureGranted && permissions.inputControlGranted ? SETTINGS_SETTLED_MS : SETTINGS_WAITING_MS;
}

export const HOST_GUARD_WINDOW_MS = 500;
