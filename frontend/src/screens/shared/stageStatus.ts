// What the stage says about its live view, folded from the view's status reports: the
// first painted picture, the watchdog's each second (new pictures and their rate, waiting,
// a stalled picture, how long the picture has not changed; the new pictures are a rate only
// from the second tick after the first picture) and the live metadata's (session state,
// transport, round trip). A picture that has not changed for a second while a transfer
// runs is said to be held back by it. The host's
// "degraded" state says that its quality controller lowered what it sends (it also does so
// when its own pipeline falls behind, as with raw pictures on a busy machine over
// loopback): the stage shows it as a reduced picture beside the picture's phase, never as a
// verdict on the connection, whose own reading is the round trip shown next to it.
import type { ViewStatus } from "../../live/view";
import { transferRunning } from "./progress";
import type { AppStore } from "./store";
import { asNumber, asText } from "../../native/values";

export type StagePhase = "connecting" | "waiting" | "live" | "stalled" | "still" | "held";

/// No new picture for this long while a transfer runs: the picture is held back by it.
export const HELD_AFTER_MS = 1000;

export type StageStatus = {
  phase: StagePhase;
  /// The host sends a reduced picture (its "degraded" state).
  reduced: boolean;
  /// Pictures painted in the last second; null until a whole second since the first picture
  /// was counted (the count of a second the picture came in is no rate).
  fps: number | null;
  rateKbps: number;
  rttMs: number | null;
  transport: string;
};

export const INITIAL_STATUS: StageStatus = { phase: "connecting", reduced: false, fps: null, rateKbps: 0, rttMs: null, transport: "" };

export class StatusFold {
  private shown = false;
  /// A picture was shown by the last tick: the next tick counts a whole second of them.
  private shownAtLastTick = false;
  private waiting = false;
  private stalled = false;
  private unchangedMs = 0;
  private session = "";
  private status: StageStatus = { ...INITIAL_STATUS };

  /// `transfer`: whether a transfer shares the host's link now.
  constructor(private readonly transfer: () => boolean = transferRunning) {}

  apply(report: ViewStatus): StageStatus {
    const next = { ...this.status };
    if (report.pictureShown) {
      // The first picture is new: the time without one the last tick counted was before it.
      this.shown = true;
      this.unchangedMs = 0;
    }
    if (report.fps !== undefined) {
      if (this.shownAtLastTick) next.fps = report.fps;
      next.rateKbps = Math.round(report.rateKbps ?? 0);
      if (report.fps > 0) this.shown = true;
      this.shownAtLastTick = this.shown;
      this.waiting = report.waitingForPicture === true;
      this.stalled = report.stalled === true;
      this.unchangedMs = report.unchangedMs ?? 0;
    }
    if (report.meta) {
      this.session = asText(report.meta.session_state);
      const rtt = asNumber(report.meta.live_rtt_ms, -1);
      next.rttMs = rtt >= 0 ? Math.round(rtt) : next.rttMs;
      next.transport = asText(report.meta.transport_kind, next.transport);
    }
    next.phase = this.phase();
    next.reduced = this.session === "degraded";
    this.status = next;
    return next;
  }

  private phase(): StagePhase {
    // The last picture stays while a transfer holds new ones back, and the stage says why
    // (a screen the host calls still has nothing new to send).
    if (this.shown && this.unchangedMs >= HELD_AFTER_MS && this.session !== "still" && this.transfer()) return "held";
    // A picture that stops while packets or input come is said, not left as the last one.
    if (this.shown && this.stalled) return "stalled";
    if (this.shown) return this.session === "still" ? "still" : "live";
    return this.waiting ? "waiting" : "connecting";
  }
}

/// A host status word in the interface language, the word itself when it is not known.
export function statusText(store: AppStore, status: string): string {
  const key = `stage.status.${status}`;
  const text = store.t(key);
  return text === key ? status : text;
}
