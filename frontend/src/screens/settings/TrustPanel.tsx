// Controllers this device trusts (with what each may do) and the security log.
import { useCallback, useEffect, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { useAppState } from "../shared/context";
import { clearControllers, revokeController } from "./hostActions";
import { readAuditRecords, readHostStatus, readTrustedControllers, scopeKeys, type AuditRecord, type TrustedController } from "../shared/hostModel";
import { showOutcome } from "./outcome";

const when = (ms: number) => (ms > 0 ? new Date(ms).toLocaleString() : "");

export function TrustPanel() {
  const [state, store] = useAppState();
  const [trusted, setTrusted] = useState<TrustedController[]>([]);
  const [audit, setAudit] = useState<AuditRecord[]>([]);
  const [confirming, setConfirming] = useState(false);
  const t = store.t.bind(store);
  const trustedCount = readHostStatus(state.hostStatus)?.trustedControllerCount ?? 0;

  const readTrusted = useCallback(async () => {
    try {
      setTrusted(readTrustedControllers(await commands.list_trusted_controllers()));
    } catch (error) {
      store.toastError(error);
    }
  }, [store]);
  const readAudit = useCallback(async () => {
    try {
      setAudit(readAuditRecords(await commands.list_security_audit_logs({})));
    } catch (error) {
      store.toastError(error);
    }
  }, [store]);
  // The host status counts the trusted controllers: a change there means a new list.
  useEffect(() => void readTrusted(), [readTrusted, trustedCount]);
  useEffect(() => void readAudit(), [readAudit]);

  const revoke = async (id: string) => {
    const outcome = await revokeController(commands, id);
    if (showOutcome(store, outcome)) setTrusted(readTrustedControllers(outcome.ok ? outcome.value : []));
  };
  const clearAll = async () => {
    setConfirming(false);
    const outcome = await clearControllers(commands);
    if (outcome.ok) store.toastKey("settings.trustedCleared", { count: typeof outcome.value === "number" ? outcome.value : 0 });
    else showOutcome(store, outcome);
    await readTrusted();
  };

  return (
    <>
      <section class="settings-card" data-testid="settings-trusted">
        <h2>{t("settings.trustedTitle")}</h2>
        {trusted.length === 0 ? (
          <p class="settings-note">{t("settings.trustedNone")}</p>
        ) : (
          <ul class="settings-list">
            {trusted.map((c) => (
              <li key={c.id} data-testid="settings-trusted-controller">
                <div>
                  <strong>{c.name || c.fingerprint}</strong> <span class="settings-note">{c.platform}</span>
                  <div class="settings-note mono">{c.fingerprint}</div>
                  <div class="scopes">
                    {c.scopes.length === 0 ? (
                      <span class="scope">{t("settings.scopeNone")}</span>
                    ) : (
                      scopeKeys(c.scopes).map((key) => (
                        <span class="scope" key={key}>
                          {t(key)}
                        </span>
                      ))
                    )}
                  </div>
                  {c.expiresAtMs > 0 && <div class="settings-note">{t("settings.trustedExpires", { date: when(c.expiresAtMs) })}</div>}
                </div>
                <button type="button" onClick={() => revoke(c.id)}>
                  {t("settings.revoke")}
                </button>
              </li>
            ))}
          </ul>
        )}
        {trusted.length > 0 &&
          (confirming ? (
            <div class="settings-row">
              <span>{t("settings.clearTrustedConfirm")}</span>
              <button type="button" class="danger" data-testid="settings-trusted-clear-confirm" onClick={clearAll}>
                {t("settings.clearTrusted")}
              </button>
            </div>
          ) : (
            <button type="button" data-testid="settings-trusted-clear" onClick={() => setConfirming(true)}>
              {t("settings.clearTrusted")}
            </button>
          ))}
      </section>
      <section class="settings-card" data-testid="settings-audit">
        <h2>{t("settings.auditTitle")}</h2>
        <button type="button" data-testid="settings-audit-refresh" onClick={readAudit}>
          {t("settings.refresh")}
        </button>
        {audit.length === 0 ? (
          <p class="settings-note">{t("settings.auditNone")}</p>
        ) : (
          <table class="settings-audit">
            <tbody>
              {audit.map((record, index) => (
                <tr key={index} data-testid="settings-audit-record">
                  <td class="settings-note">{when(record.tsMs)}</td>
                  <td class="mono">{record.event}</td>
                  <td class="settings-note">{record.detail}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}
