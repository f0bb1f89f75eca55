// The update dialog's reading of "app-update-progress" and of the install answer. On this
// platform an update is a download page the native side opens after its own address
// check; the dialog never offers an interface bundle or a patch of its own.
import { bareVersion, type InstallOutcome } from "../../native/cloud";
import type { UpdateProgress } from "../../native/events";

/// Without any progress this long after the request, the dialog shows the error stage.
export const UPDATE_SILENCE_MS = 20_000;

/// An event of another version than the one being installed is not this dialog's (an
/// empty side matches anything).
export function progressMatches(installing: string, p: UpdateProgress): boolean {
  const a = bareVersion(installing);
  const b = bareVersion(p.version);
  return a === "" || b === "" || a === b;
}

/// A progress event that counts as progress (not a download still at 0 bytes).
export const isProgress = (p: UpdateProgress): boolean => !(p.stage === "downloading" && !(p.downloadedBytes ?? 0));

/// The stage's text: a message key, or the event's own detail for an error.
export function stageText(p: UpdateProgress): { key: string } | { text: string } {
  switch (p.stage) {
    case "verifying":
      return { key: "proHome.updStageVerifying" };
    case "applying":
      return { key: "proHome.updStageApplying" };
    case "done":
      return { key: "proHome.updStageDone" };
    case "error":
      return p.detail ? { text: p.detail } : { key: "proHome.updStageError" };
    default:
      return { key: "proHome.updStageDownloading" };
  }
}

/// The progress bar, 0..100.
export function progressPercent(p: UpdateProgress): number {
  let value = 0;
  if ((p.percent ?? 0) > 0) value = p.percent ?? 0;
  else if ((p.totalBytes ?? 0) > 0) value = ((p.downloadedBytes ?? 0) / (p.totalBytes ?? 1)) * 100;
  else if (p.stage === "verifying") value = 96;
  else if (p.stage === "applying" || p.stage === "done") value = 100;
  return Math.min(100, Math.max(0, Math.round(value)));
}

const MIB = 1024 * 1024;

/// The download speed: nothing for 0, whole KB/s (at least 1) below 1 MiB/s, else MB/s.
export function speedText(bps: number | null): string {
  const v = bps ?? 0;
  if (!(v > 0)) return "";
  if (v < MIB) return `${Math.max(1, Math.round(v / 1024))} KB/s`;
  return `${(v / MIB).toFixed(2)} MB/s`;
}

/// A size in bytes for the dialog.
export function sizeText(bytes: number): string {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

/// The toast an install answer gives.
export function installToast(o: InstallOutcome): { key: string; params?: Record<string, string> } {
  if (o.kind === "ui_hot") return { key: "proHome.updUiHotAppliedToast", params: { version: o.version } };
  if (o.kind === "core_restarting") return { key: "proHome.updCoreRestartToast", params: { version: o.version } };
  return { key: "proHome.updLaunchedToast", params: { detail: o.detail } };
}
