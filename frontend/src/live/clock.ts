// Time and timers behind one interface so the view's timer logic runs under a test clock.

export type TimerId = unknown;

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
}

export const realClock: Clock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

/// One pending timer at most: scheduling again replaces the previous one.
export class OneTimer {
  private id: TimerId | null = null;
  constructor(private readonly clock: Clock) {}

  get pending(): boolean {
    return this.id !== null;
  }

  set(ms: number, fn: () => void): void {
    this.cancel();
    this.id = this.clock.setTimeout(() => {
      this.id = null;
      fn();
    }, ms);
  }

  cancel(): void {
    if (this.id !== null) this.clock.clearTimeout(this.id);
    this.id = null;
  }
}
