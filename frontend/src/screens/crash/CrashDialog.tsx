// The pending crash report: preview, consent and the four actions. In the main window it
// opens over the sections when a report is pending at start or the native side reports a
// crash; as the "crash" window it is the whole page.
import { useEffect, useMemo, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { errorText } from "../../native/errors";
import { onNativeEvent } from "../../native/events";
import { useAppState } from "../shared/context";
import { realClock } from "../shared/refreshLoop";
import { Toasts } from "../shared/Toasts";
import { CrashFlow, readCrashReport, type CrashReport, type CrashStatus } from "./crashModel";
import "./crash.css";

function usePendingReport(): [CrashReport | null, boolean] {
  const [report, setReport] = useState<CrashReport | null>(null);
  const [read, setRead] = useState(false);
  useEffect(() => {
    let live = true;
    commands.get_pending_crash_report().then(
      (answer) => {
        if (!live) return;
        setRead(true);
        const pending = readCrashReport(answer);
        if (pending) setReport((shown) => shown ?? pending);
      },
      () => live && setRead(true),
    );
    const stop = onNativeEvent("tavo-crash-detected", (payload) => {
      const detected = readCrashReport(payload);
      if (detected) setReport(detected);
    });
    return () => {
      live = false;
      stop.then((s) => s(), () => undefined);
    };
  }, []);
  return [report, read];
}

export function CrashDialog({ whole }: { whole: boolean }) {
  const [, store] = useAppState();
  const [report, read] = usePendingReport();
  const [closed, setClosed] = useState<string | null>(null);
  if (!report || closed === report.reportId) {
    return whole && read ? (
      <div class="crash-window">
        <p data-testid="crash-none">{store.t("crash.none")}</p>
      </div>
    ) : null;
  }
  const dialog = <ReportDialog key={report.reportId} report={report} whole={whole} onClosed={() => setClosed(report.reportId)} />;
  return whole ? (
    <div class="crash-window">
      {dialog}
      <Toasts />
    </div>
  ) : (
    <div class="crash-backdrop">{dialog}</div>
  );
}

function ReportDialog({ report, whole, onClosed }: { report: CrashReport; whole: boolean; onClosed: () => void }) {
  const [state, store] = useAppState();
  const [status, setStatus] = useState<CrashStatus>({ kind: "idle" });
  const [environment, setEnvironment] = useState(false);
  const [breadcrumbs, setBreadcrumbs] = useState(false);
  const [note, setNote] = useState("");
  const flow = useMemo(() => new CrashFlow(commands, setStatus, realClock), []);
  useEffect(() => {
    if (status.kind === "closed") onClosed();
  }, [status.kind]);
  const t = store.t.bind(store);

  const consent = { environment, breadcrumbs, note };
  const busy = status.kind === "busy" || status.kind === "submitted";
  const message =
    status.kind === "submitted"
      ? t("crash.submitted", { crashId: status.crashId, fingerprint: status.fingerprint })
      : status.kind === "failed"
        ? "error" in status
          ? t(status.key, { reason: errorText(status.error, state.language) })
          : t(status.key)
        : null;

  const dialog = (
    <div class="crash-dialog" role="dialog" aria-modal={!whole} aria-labelledby="crash-title" data-testid="crash-dialog">
      <h2 id="crash-title">{t("crash.title")}</h2>
      <p>{t("crash.intro")}</p>
      <h3>{t("crash.summary")}</h3>
      <p class="crash-summary" data-testid="crash-summary">
        {report.errorSummary}
      </p>
      {report.environment.length > 0 && (
        <>
          <h3>{t("crash.envTitle")}</h3>
          <dl class="crash-env" data-testid="crash-env">
            {report.environment.map(([key, value]) => (
              <div key={key}>
                <dt>{t(key)}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
        </>
      )}
      <label class="crash-consent">
        <input type="checkbox" data-testid="crash-consent-env" checked={environment} onChange={(e) => setEnvironment(e.currentTarget.checked)} />
        {t("crash.consentEnvironment")}
      </label>
      {report.breadcrumbs.length > 0 && (
        <label class="crash-consent">
          <input type="checkbox" data-testid="crash-consent-breadcrumbs" checked={breadcrumbs} onChange={(e) => setBreadcrumbs(e.currentTarget.checked)} />
          {t("crash.consentBreadcrumbs", { count: report.breadcrumbs.length })}
        </label>
      )}
      <textarea
        data-testid="crash-note"
        rows={3}
        maxLength={2000}
        placeholder={t("crash.notePlaceholder")}
        value={note}
        onInput={(e) => setNote(e.currentTarget.value)}
      />
      {message && (
        <p class={status.kind === "failed" ? "crash-message error" : "crash-message"} role="alert" data-testid="crash-message">
          {message}
        </p>
      )}
      <div class="crash-actions">
        <button type="button" data-testid="crash-dismiss" disabled={busy} onClick={() => flow.dismiss(report, false)}>
          {t("crash.dismiss")}
        </button>
        <button type="button" data-testid="crash-relaunch" disabled={busy} onClick={() => flow.dismiss(report, true)}>
          {t("crash.relaunchOnly")}
        </button>
        <button type="button" data-testid="crash-submit" disabled={busy} onClick={() => flow.submit(report, consent, false)}>
          {t("crash.submit")}
        </button>
        <button type="button" class="primary" data-testid="crash-submit-relaunch" disabled={busy} onClick={() => flow.submit(report, consent, true)}>
          {t("crash.submitRelaunch")}
        </button>
      </div>
    </div>
  );
  return dialog;
}
