// The report of an earlier crash, as the dialog offers it: a preview of what would be
// sent, the user's consent field by field, and the four ways out (dismiss, relaunch only,
// submit, submit and relaunch). Nothing leaves the device without the user's consent.
import type { CommandInput } from "../../native/args";
import { asNumber, asObject, asText, readRecord, type FieldTable } from "../../native/values";
import type { TimerClock } from "../shared/refreshLoop";

export interface CrashReport {
  reportId: string;
  crashKind: string;
  errorSummary: string;
  appVersion: string;
  occurredAtMs: number;
  breadcrumbs: string[];
  /// The environment preview: label key and value, only the values the report has.
  environment: [string, string][];
}

/// The environment preview: label key and value, only the values the report has.
function environmentPreview(value: unknown): [string, string][] {
  const env = asObject(value);
  const memory = asNumber(env.memory_gb, -1);
  const environment: [string, string][] = [
    ["crash.envOs", asText(env.os_version) || asText(env.os_platform)],
    ["crash.envCpuArch", asText(env.cpu_arch)],
    ["crash.envCpuBrand", asText(env.cpu_brand)],
    ["crash.envMemory", memory >= 0 ? `${memory} GB` : ""],
    ["crash.envLocale", asText(env.locale)],
  ];
  return environment.filter(([, v]) => v !== "");
}

const CRASH_REPORT = {
  reportId: ["text", "report_id"],
  crashKind: ["text", "crash_kind"],
  errorSummary: ["text", "error_summary"],
  appVersion: ["text", "app_version"],
  occurredAtMs: ["number", "occurred_at_ms"],
  breadcrumbs: ["texts", "breadcrumbs_scrubbed"],
  environment: (o) => environmentPreview(o.env_preview),
} as const satisfies FieldTable;

/// A pending report (the answer of `get_pending_crash_report` or the event's payload), or
/// null when there is none.
export function readCrashReport(value: unknown): CrashReport | null {
  const report = readRecord(value, CRASH_REPORT);
  return report.reportId ? report : null;
}

export interface Consent {
  environment: boolean;
  breadcrumbs: boolean;
  note: string;
}

/// The fields the user agreed to send: a ticked box counts only when there is something
/// behind it, and a blank note is no note.
export function consentedFields(report: CrashReport, consent: Consent): string[] {
  const fields: string[] = [];
  if (consent.environment) fields.push("environment");
  if (consent.breadcrumbs && report.breadcrumbs.length > 0) fields.push("breadcrumbs");
  if (consent.note.trim() !== "") fields.push("user_note");
  return fields;
}

export interface CrashCommands {
  submit_anonymous_crash_report(input: CommandInput<"submit_anonymous_crash_report">): Promise<unknown>;
  dismiss_pending_crash_report(input: CommandInput<"dismiss_pending_crash_report">): Promise<unknown>;
}

export type CrashStatus =
  | { kind: "idle" }
  | { kind: "busy" }
  | { kind: "submitted"; crashId: string; fingerprint: string }
  | { kind: "failed"; key: "crash.noPendingReport" }
  | { kind: "failed"; key: "crash.submitFailed" | "crash.dismissFailed"; error: unknown }
  | { kind: "closed" };

export const CLOSE_AFTER_SUBMIT_MS = 900;

/// The dialog's flow: `onChange` hears every status; "closed" ends it.
export class CrashFlow {
  #status: CrashStatus = { kind: "idle" };

  constructor(
    private readonly commands: CrashCommands,
    private readonly onChange: (status: CrashStatus) => void,
    private readonly clock: TimerClock,
  ) {}

  get status(): CrashStatus {
    return this.#status;
  }

  #set(status: CrashStatus): void {
    this.#status = status;
    this.onChange(status);
  }

  async submit(report: CrashReport, consent: Consent, relaunchAfter: boolean): Promise<void> {
    if (this.#status.kind === "busy" || this.#status.kind === "closed") return;
    this.#set({ kind: "busy" });
    const note = consent.note.trim();
    try {
      const answer = asObject(
        await this.commands.submit_anonymous_crash_report({
          reportId: report.reportId,
          consentedFields: consentedFields(report, consent),
          userNote: note === "" ? null : note,
          relaunchAfter,
        }),
      );
      this.#set({ kind: "submitted", crashId: asText(answer.crash_id), fingerprint: asText(answer.fingerprint) });
      this.clock.setTimeout(() => this.#set({ kind: "closed" }), CLOSE_AFTER_SUBMIT_MS);
    } catch (error) {
      const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      this.#set(
        text.includes("ERR_CRASH_REPORT_NOT_FOUND")
          ? { kind: "failed", key: "crash.noPendingReport" }
          : { kind: "failed", key: "crash.submitFailed", error },
      );
    }
  }

  /// Dismisses the report (relaunching or not).
  async dismiss(report: CrashReport, relaunchAfter: boolean): Promise<void> {
    if (this.#status.kind === "busy" || this.#status.kind === "closed") return;
    this.#set({ kind: "busy" });
    try {
      await this.commands.dismiss_pending_crash_report({ reportId: report.reportId, relaunchAfter });
      this.#set({ kind: "closed" });
    } catch (error) {
      this.#set({ kind: "failed", key: "crash.dismissFailed", error });
    }
  }
}
