// What the stage says about its live view, folded from the view's status reports: the
// watchdog's each second (frames, rate, waiting) and the live metadata's (session state,
// transport, round trip).
import type { ViewStatus } from "../../live/view";
import type { AppStore } from "../store";
import { asNumber, asText } from "../types";

export type StagePhase = "connecting" | "waiting" | "live" | "degraded" | "still";

export type StageStatus = {
  phase: StagePhase;
  fps: number;
  rateKbps: number;
  rttMs: number | null;
  transport: string;
};

export const INITIAL_STATUS: StageStatus = { phase: "connecting", fps: 0, rateKbps: 0, rttMs: null, transport: "" };

export class StatusFold {
  private shown = false;
  private waiting = false;
  private session = "";
  private status: StageStatus = { ...INITIAL_STATUS };

  apply(report: ViewStatus): StageStatus {
    const next = { ...this.status };
    if (report.fps !== undefined) {
      next.fps = report.fps;
      next.rateKbps = Math.round(report.rateKbps ?? 0);
      if (report.fps > 0) this.shown = true;
      this.waiting = report.waitingForPicture === true;
    }
    if (report.meta) {
      this.session = asText(report.meta.session_state);
      const rtt = asNumber(report.meta.live_rtt_ms, -1);
      next.rttMs = rtt >= 0 ? Math.round(rtt) : next.rttMs;
      next.transport = asText(report.meta.transport_kind, next.transport);
    }
    next.phase = this.phase();
    this.status = next;
    return next;
  }

  private phase(): StagePhase {
    if (this.session === "degraded") return "degraded";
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
