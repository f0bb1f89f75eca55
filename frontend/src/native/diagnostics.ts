// The page's own warnings and errors, forwarded to the native diagnostic log through
// `record_diagnostic_event`. A page in trouble repeats itself (a decoder failing every
// frame), so the same event is sent once per 3 s and at most 8 per second go out; errors
// always do.

export type DiagnosticLevel = "error" | "warn" | "info";
export type SendDiagnostic = (level: DiagnosticLevel, category: string, message: string) => Promise<unknown>;

const DEDUPE_MS = 3000;
const PRUNE_ABOVE = 96;
const PER_SECOND = 8;
const MAX_MESSAGE = 480;

export class DiagnosticsThrottle {
  private readonly lastSent = new Map<string, number>();
  private windowStart = Number.NEGATIVE_INFINITY;
  private windowCount = 0;

  constructor(
    private readonly send: SendDiagnostic,
    private readonly now: () => number = Date.now,
  ) {}

  /// Whether the event was sent.
  record(level: DiagnosticLevel, category: string, message: string): boolean {
    const text = message.trim();
    if (text === "") return false;
    const now = this.now();
    const triple = `${level}\u0000${category}\u0000${text}`;
    const last = this.lastSent.get(triple);
    if (last !== undefined && now - last < DEDUPE_MS) return false;
    if (now - this.windowStart >= 1000) {
      this.windowStart = now;
      this.windowCount = 0;
    }
    if (level !== "error" && this.windowCount >= PER_SECOND) return false;
    this.windowCount += 1;
    this.lastSent.set(triple, now);
    if (this.lastSent.size > PRUNE_ABOVE) {
      for (const [key, at] of this.lastSent) if (now - at >= DEDUPE_MS) this.lastSent.delete(key);
    }
    this.send(level, category, text.slice(0, MAX_MESSAGE)).catch(() => undefined);
    return true;
  }

  /// How many sent events are remembered (for the pruning's test).
  get remembered(): number {
    return this.lastSent.size;
  }
}

/// Forwards the page's uncaught errors and unhandled promise rejections.
export function forwardPageErrors(target: Window, throttle: DiagnosticsThrottle): () => void {
  const onError = (event: ErrorEvent) => {
    const where = event.filename ? ` (${event.filename}:${event.lineno}:${event.colno})` : "";
    throttle.record("error", "webview.error", `${describe(event.error ?? event.message)}${where}`);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    throttle.record("warn", "webview.rejection", describe(event.reason));
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}

function describe(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}
