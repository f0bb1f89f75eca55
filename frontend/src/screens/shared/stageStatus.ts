// What the stage says about its live view, folded from the view's status reports: the
// first painted picture, the watchdog's each second (frames, rate, waiting, a stalled
// picture; the frames are a rate only from the second tick after the first picture) and the live metadata's (session state, transport, round trip). The host's
// "degraded" state says that its quality controller lowered what it sends (it also does so
// when its own pipeline falls behind, as with raw pictures on a busy machine over
// loopback): the stage shows it as a reduced picture beside the picture's phase, never as a
// verdict on the connection, whose own reading is the round trip shown next to it.
import type { ViewStatus } from "../../live/view";
import type { AppStore } from "./store";
import { asNumber, asText } from "../../native/values";

export type StagePhase = "connecting" | "waiting" | "live" | "stalled" | "still";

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
  private session = "";
  private status: StageStatus = { ...INITIAL_STATUS };

  apply(report: ViewStatus): StageStatus {
    const next = { ...this.status };
    if (report.pictureShown) this.shown = true;
    if (report.fps !== undefined) {
      if (this.shownAtLastTick) next.fps = report.fps;
      next.rateKbps = Math.round(report.rateKbps ?? 0);
      if (report.fps > 0) this.shown = true;
      this.shownAtLastTick = this.shown;
      this.waiting = report.waitingForPicture === true;
      this.stalled = report.stalled === true;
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
