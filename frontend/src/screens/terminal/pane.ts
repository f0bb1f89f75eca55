// One open terminal pane: output polling, the known offset, exit, re-attaching, size
// changes and typed input. The clock, the commands and the screen are injected; the
// xterm.js view is only a sink for bytes.
import { asNumber, asObject, asText } from "../../native/values";
import { decodeBase64 } from "./bytes";
import { errorOf, readAttached, type AttachedTerminal } from "./session";

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

/// Where output goes: the pane's screen. `write` calls `done` once the bytes are drawn in.
export interface ScreenSink {
  reset(): void;
  write(bytes: Uint8Array, done: () => void): void;
}

export interface PaneCommands {
  poll(termNum: number): Promise<unknown>;
  attach(termId: string, cols: number, rows: number, knownOffset: number | null): Promise<unknown>;
  resize(termNum: number, cols: number, rows: number, pixelWidth: number, pixelHeight: number): Promise<unknown>;
  write(termNum: number, text: string): Promise<unknown>;
  /// Whether the host is connected now (a lost attachment is only re-made then).
  hostConnected(): boolean;
}

export const POLL_AFTER_OUTPUT_MS = 12;
export const POLL_IDLE_MS = 28;
export const RESIZE_SETTLE_MS = 80;
/// Output handed to the screen and not yet drawn, above which polling waits for the screen:
/// the host's window then stays closed instead of the page queueing without bound.
export const SCREEN_BACKLOG_BYTES = 4 << 20;

export interface PaneState {
  termId: string;
  termNum: number;
  offset: number | null;
  /// Why the terminal ended ("exited" without a reason), null while it runs.
  exited: string | null;
}

export class TerminalPane {
  #state: PaneState;
  #running = false;
  #timer: unknown = null;
  #inFlight = false;
  #backlog = 0;
  #waitingForScreen = false;
  #size = { cols: 0, rows: 0, pixelWidth: 0, pixelHeight: 0 };
  #sentSize = { cols: 0, rows: 0 };
  #resizeTimer: unknown = null;
  #typed = "";
  #sending = false;
  /// Bytes of output drawn into the screen (for the page's measurements).
  drawnBytes = 0;

  constructor(
    attached: AttachedTerminal,
    private readonly commands: PaneCommands,
    private readonly sink: ScreenSink,
    private readonly clock: Clock,
    private readonly onChange: (state: PaneState) => void = () => {},
    private readonly onError: (error: string) => void = () => {},
  ) {
    this.#state = { termId: attached.summary.termId, termNum: attached.termNum, offset: null, exited: null };
    this.#hydrate(attached);
  }

  get state(): PaneState {
    return this.#state;
  }

  /// Starts polling: the first round 12 ms from now.
  start(): void {
    if (this.#running) return;
    this.#running = true;
    this.#schedule(POLL_AFTER_OUTPUT_MS);
  }

  stop(): void {
    this.#running = false;
    if (this.#timer !== null) this.clock.clearTimeout(this.#timer);
    if (this.#resizeTimer !== null) this.clock.clearTimeout(this.#resizeTimer);
    this.#timer = this.#resizeTimer = null;
  }

  /// Attaches again after the host came back (or lost our attachment), from the known offset.
  async reattach(): Promise<boolean> {
    const { cols, rows } = this.#size;
    try {
      const attached = readAttached(await this.commands.attach(this.#state.termId, cols || 80, rows || 24, this.#state.offset));
      if (!attached) return false;
      this.#hydrate(attached);
      this.#sentSize = { cols: cols || 80, rows: rows || 24 };
      return true;
    } catch (error) {
      this.onError(errorOf(error));
      return false;
    }
  }

  /// The pane's size changed: sent once it has held for 80 ms, and only when the columns
  /// or rows differ from what the host has.
  resize(cols: number, rows: number, pixelWidth: number, pixelHeight: number): void {
    this.#size = { cols, rows, pixelWidth, pixelHeight };
    if (this.#resizeTimer !== null) this.clock.clearTimeout(this.#resizeTimer);
    this.#resizeTimer = this.clock.setTimeout(() => {
      this.#resizeTimer = null;
      const s = this.#size;
      if (s.cols === this.#sentSize.cols && s.rows === this.#sentSize.rows) return;
      this.#sentSize = { cols: s.cols, rows: s.rows };
      this.commands.resize(this.#state.termNum, s.cols, s.rows, s.pixelWidth, s.pixelHeight).catch(() => {});
    }, RESIZE_SETTLE_MS);
  }

  /// The size the host was told at attach time (so the first settle sends nothing new).
  attachedAt(cols: number, rows: number): void {
    this.#sentSize = { cols, rows };
    this.#size = { ...this.#size, cols, rows };
  }

  /// Typed text, in order: one write in flight, later keystrokes joined behind it.
  type(text: string): void {
    if (!text || this.#state.exited) return;
    this.#typed += text;
    if (!this.#sending) void this.#sendTyped();
  }

  async #sendTyped(): Promise<void> {
    this.#sending = true;
    while (this.#typed) {
      const text = this.#typed;
      this.#typed = "";
      try {
        await this.commands.write(this.#state.termNum, text);
      } catch (error) {
        this.onError(errorOf(error));
      }
    }
    this.#sending = false;
  }

  #hydrate(attached: AttachedTerminal): void {
    if (attached.hydrateMode === "vt_snapshot") this.sink.reset();
    this.#feed(decodeBase64(attached.payloadBase64));
    const exited = attached.summary.state === "exited" ? "exited" : null;
    this.#state = {
      termId: attached.summary.termId,
      termNum: attached.termNum,
      offset: attached.summary.currentOffset,
      exited,
    };
    this.onChange(this.#state);
  }

  #feed(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    this.#backlog += bytes.length;
    this.sink.write(bytes, () => {
      this.#backlog -= bytes.length;
      this.drawnBytes += bytes.length;
      if (this.#waitingForScreen && this.#backlog <= SCREEN_BACKLOG_BYTES / 2) {
        this.#waitingForScreen = false;
        this.#schedule(POLL_AFTER_OUTPUT_MS);
      }
    });
  }

  #schedule(ms: number): void {
    if (!this.#running || this.#state.exited) return;
    if (this.#timer !== null) this.clock.clearTimeout(this.#timer);
    this.#timer = this.clock.setTimeout(() => {
      this.#timer = null;
      void this.#round();
    }, ms);
  }

  async #round(): Promise<void> {
    if (!this.#running || this.#inFlight) return;
    if (this.#backlog > SCREEN_BACKLOG_BYTES) {
      this.#waitingForScreen = true;
      return;
    }
    this.#inFlight = true;
    let output = false;
    try {
      const answer = asObject(await this.commands.poll(this.#state.termNum));
      const bytes = decodeBase64(asText(answer.data_base64));
      output = bytes.length > 0;
      this.#feed(bytes);
      const latest = answer.latest_offset;
      const exitReason = asText(answer.exit_reason);
      const exited = exitReason || (typeof answer.exit_code === "number" ? "exited" : null);
      if (typeof latest === "number" || exited) {
        this.#state = {
          ...this.#state,
          offset: typeof latest === "number" ? asNumber(latest) : this.#state.offset,
          exited: exited ?? this.#state.exited,
        };
        this.onChange(this.#state);
      }
    } catch (error) {
      const text = errorOf(error);
      if (/no attached terminal/i.test(text) && this.commands.hostConnected()) await this.reattach();
    } finally {
      this.#inFlight = false;
    }
    this.#schedule(output ? POLL_AFTER_OUTPUT_MS : POLL_IDLE_MS);
  }
}

/// The pixel width the host is told: in split view each pane has half the width less 12 px.
export const panePixelWidth = (width: number, split: boolean): number =>
  Math.max(0, Math.min(65535, Math.round(split ? width / 2 - 12 : width)));
