// The page's one diagnostics throttle, shared by every part of the page that reports.
import { DiagnosticsThrottle, type DiagnosticLevel } from "./diagnostics";
import { invoke } from "./shell";

export const pageDiagnostics = new DiagnosticsThrottle((level, category, message) =>
  invoke("record_diagnostic_event", { level, category, message }),
);

/// Records a warning or error of the page (e.g. "video.decoder") in the diagnostic log.
export function recordDiagnostic(level: DiagnosticLevel, category: string, message: string): void {
  pageDiagnostics.record(level, category, message);
}
