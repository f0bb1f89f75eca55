// A temporary session ends after its idle minutes: every 5 s the page looks for activity
// (a connected host, or more input events on this device as host than at the last look),
// which restarts the idle time; once the idle time reaches the session's minutes (at least
// one, 30 when unknown) the account is expired. The native side expires a temporary
// session on its own as well, for a page that is closed.

export const TEMP_IDLE_CHECK_MS = 5_000;

export class TempIdleWatch {
  #idleSince: number;
  #inputEvents: number | null = null;

  constructor(now: number) {
    this.#idleSince = now;
  }

  /// One check; true when the session is to be expired now.
  check(now: number, activity: { hostsConnected: boolean; inputEvents: number | null }, idleMins: number): boolean {
    const moreInput = activity.inputEvents !== null && this.#inputEvents !== null && activity.inputEvents > this.#inputEvents;
    if (activity.inputEvents !== null) this.#inputEvents = activity.inputEvents;
    if (activity.hostsConnected || moreInput) this.#idleSince = now;
    const minutes = Number.isFinite(idleMins) ? idleMins : 30;
    return now - this.#idleSince >= Math.max(1, minutes) * 60_000;
  }
}
