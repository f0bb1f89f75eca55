// The live view's timers and estimators; time comes from an injected clock.
import { OneTimer, type Clock } from "./clock";

/// Receive rate (kbit/s) and inter-arrival jitter (ms) of the video packets of one view.
export class ReceiveStats {
  rateKbps = 0;
  jitterMs = 0;
  private arrivalAvg = 0;
  private lastArrival = -1;
  private windowStart = -1;
  private windowBytes = 0;

  /// Every message counts for the rate; a message longer than 20 bytes is a video packet.
  onMessage(length: number, now: number): void {
    if (this.windowStart < 0) this.windowStart = now;
    this.windowBytes += length;
    const elapsed = now - this.windowStart;
    if (elapsed >= 950) {
      this.rateKbps = (this.windowBytes * 8) / elapsed;
      this.windowStart = now;
      this.windowBytes = 0;
    }
    if (length <= 20) return;
    if (this.lastArrival >= 0) {
      const gap = now - this.lastArrival;
      if (gap > 75) {
        this.arrivalAvg = 0;
        this.jitterMs *= 0.8;
      } else if (gap >= 2) {
        this.arrivalAvg = this.arrivalAvg === 0 ? gap : this.arrivalAvg + 0.15 * (gap - this.arrivalAvg);
        this.jitterMs += 0.22 * (Math.abs(gap - this.arrivalAvg) - this.jitterMs);
      }
    }
    this.lastArrival = now;
  }

  /// Shown while nothing is painted.
  idle(): void {
    this.rateKbps = 0;
  }
}

export const RECONNECT_DELAYS_MS = [220, 550, 1200];

export function reconnectDelay(attempt: number): number {
  return RECONNECT_DELAYS_MS[Math.min(attempt, RECONNECT_DELAYS_MS.length - 1)];
}

/// Key-frame requests while no frame has been shown: after a first delay, then every
/// 350 ms, at most 16 in the life of the view; the 8th and the 16th also subscribe again.
export class KeyframeChain {
  private sent = 0;
  private readonly timer: OneTimer;

  constructor(
    clock: Clock,
    private readonly shown: () => boolean,
    private readonly request: () => void,
    private readonly resubscribe: () => void,
  ) {
    this.timer = new OneTimer(clock);
  }

  start(firstDelayMs = 280): void {
    if (this.sent < 16) this.timer.set(firstDelayMs, () => this.tick());
  }

  stop(): void {
    this.timer.cancel();
  }

  private tick(): void {
    if (this.shown()) return;
    this.sent += 1;
    this.request();
    if (this.sent === 8 || this.sent === 16) this.resubscribe();
    if (this.sent < 16) this.timer.set(350, () => this.tick());
  }
}

/// A packet answered by `poll_remote_frame`: bytes, an array of byte values, or nothing.
export function polledBytes(answer: unknown): Uint8Array | null {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  return null;
}

/// Frames by command while the socket is down: one poll in flight; the next follows after
/// 1 ms with a packet, 8 ms without one and 40 ms after a failure.
export class PollingFallback {
  private running = false;
  private inFlight = false;
  private readonly timer: OneTimer;

  constructor(
    clock: Clock,
    private readonly poll: () => Promise<unknown>,
    private readonly deliver: (bytes: Uint8Array) => void,
  ) {
    this.timer = new OneTimer(clock);
  }

  /// Polls after `delayMs` unless a poll is already due sooner or in flight.
  start(delayMs = 0): void {
    this.running = true;
    if (!this.inFlight) this.timer.set(delayMs, () => this.once());
  }

  stop(): void {
    this.running = false;
    this.timer.cancel();
  }

  private once(): void {
    if (!this.running || this.inFlight) return;
    this.inFlight = true;
    this.poll().then(
      (answer) => {
        this.inFlight = false;
        const bytes = polledBytes(answer);
        const packet = bytes && bytes.length >= 12 ? bytes : null;
        if (packet) this.deliver(packet);
        this.next(packet ? 1 : 8);
      },
      () => {
        this.inFlight = false;
        this.next(40);
      },
    );
  }

  private next(ms: number): void {
    if (this.running) this.timer.set(ms, () => this.once());
  }
}

/// What the view remembers for the watchdog and focus recovery (times in ms, -1 = never).
export type StallState = {
  startedAt: number;
  lastShownAt: number;
  lastVideoAt: number;
  lastInputAt: number;
  lastResubscribeAt: number;
  lastKeyframeAt: number;
  stalls: number;
};

export type StallActions = {
  idle?: boolean;
  waitingForPicture?: boolean;
  /// A picture was shown, and now packets or input come while nothing is painted.
  stalled?: boolean;
  keyframe?: boolean;
  resubscribe?: boolean;
  reconnect?: boolean;
};

export function newStallState(now: number): StallState {
  return { startedAt: now, lastShownAt: -1, lastVideoAt: -1, lastInputAt: -1, lastResubscribeAt: -1, lastKeyframeAt: -1, stalls: 0 };
}

const since = (now: number, at: number) => (at < 0 ? Infinity : now - at);

/// One tick of the stall watchdog (every 1,000 ms); updates the counters in `s`.
export function watchdogTick(s: StallState, now: number): StallActions {
  if (s.lastShownAt < 0) return now - s.startedAt >= 4500 ? { waitingForPicture: true } : {};
  const dark = now - s.lastShownAt;
  const actions: StallActions = {};
  if (dark > 1300) actions.idle = true;
  const packetsPending = s.lastVideoAt > s.lastShownAt && now - s.lastVideoAt <= 1800;
  const inputPending = s.lastInputAt > s.lastShownAt && now - s.lastInputAt <= 2200;
  if ((packetsPending || inputPending) && dark > 1800) {
    s.stalls += 1;
    actions.stalled = true;
    actions.keyframe = true;
    if (s.stalls >= 3 && since(now, s.lastResubscribeAt) >= 6000) {
      actions.resubscribe = true;
      s.lastResubscribeAt = now;
    }
  } else if (since(now, s.lastVideoAt) >= 5000 && since(now, s.lastInputAt) >= 5000) {
    s.stalls = 0;
  }
  return actions;
}

/// When the window gains focus or becomes visible.
export function focusRecovery(s: StallState, now: number, socketOpen: boolean): StallActions {
  const actions: StallActions = {};
  if (!socketOpen) actions.reconnect = true;
  const dark = since(now, s.lastShownAt < 0 ? s.startedAt : s.lastShownAt);
  if (dark > 5000 && since(now, s.lastResubscribeAt) >= 4000) {
    actions.resubscribe = true;
    s.lastResubscribeAt = now;
  } else if (dark > 1200 && since(now, s.lastKeyframeAt) >= 600) {
    actions.keyframe = true;
  }
  return actions;
}

/// The answer of `poll_remote_live_meta`, as far as the view reads it.
export type LiveMeta = {
  transport_kind?: string;
  addr?: string;
  local_nic_hash?: number | string;
  targets_hash?: number | string;
  cursor_css?: string;
  cursor_visible?: boolean;
  clipboard_text?: string;
  clipboard_seq?: number;
  [key: string]: unknown;
};

export type MetaActions = { silentUpgradeNicChanged?: boolean; rereadHosts?: boolean; clipboardText?: string };

/// Changes between successive live-metadata answers.
export class MetaTracker {
  clipboardSeq = 0;
  private nicHash: string | null = null;
  private targetsHash: string | null = null;
  private transport: string | null = null;
  private addr: string | null = null;

  apply(meta: LiveMeta, autoClipboard: boolean): MetaActions {
    const actions: MetaActions = {};
    if (meta.local_nic_hash !== undefined) {
      const nic = String(meta.local_nic_hash);
      if (this.nicHash !== null && this.nicHash !== "0" && nic !== this.nicHash) actions.silentUpgradeNicChanged = true;
      this.nicHash = nic;
    }
    const changed = (known: string | null, value: unknown) => value !== undefined && known !== null && known !== String(value);
    if (
      changed(this.targetsHash, meta.targets_hash) ||
      changed(this.transport, meta.transport_kind) ||
      changed(this.addr, meta.addr)
    ) {
      actions.rereadHosts = true;
    }
    if (meta.targets_hash !== undefined) this.targetsHash = String(meta.targets_hash);
    if (meta.transport_kind !== undefined) this.transport = String(meta.transport_kind);
    if (meta.addr !== undefined) this.addr = String(meta.addr);
    if (autoClipboard && typeof meta.clipboard_text === "string" && typeof meta.clipboard_seq === "number") {
      if (meta.clipboard_seq > this.clipboardSeq) {
        this.clipboardSeq = meta.clipboard_seq;
        actions.clipboardText = meta.clipboard_text;
      }
    }
    return actions;
  }
}

export const SILENT_UPGRADE_DELAYS_MS = [6000, 15000, 35000];
export const SILENT_UPGRADE_EVERY_MS = 90000;

/// Attempts to move a relayed connection to a direct one, one attempt in flight.
export class SilentUpgradeTimer {
  private attempt = 0;
  private inFlight = false;
  private readonly timer: OneTimer;

  constructor(
    clock: Clock,
    private readonly direct: () => boolean,
    private readonly tryUpgrade: () => Promise<unknown>,
  ) {
    this.timer = new OneTimer(clock);
  }

  start(): void {
    this.attempt = 0;
    this.schedule();
  }

  stop(): void {
    this.timer.cancel();
  }

  private schedule(): void {
    const delay = SILENT_UPGRADE_DELAYS_MS[this.attempt] ?? SILENT_UPGRADE_EVERY_MS;
    this.attempt += 1;
    this.timer.set(delay, () => {
      this.schedule();
      if (this.inFlight || this.direct()) return;
      this.inFlight = true;
      const done = () => (this.inFlight = false);
      this.tryUpgrade().then(done, done);
    });
  }
}
