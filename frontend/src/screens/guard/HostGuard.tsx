// This device being controlled: active controllers and pending approvals. As its own
// window ("host-guard") it re-reads the host status every 500 ms; in the main window it
// shows above or beside the sections (never over them) while someone is asking to connect.
// Both re-read at once when the native side says something changed.
import { useEffect, useMemo, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { onNativeEvent } from "../../native/events";
import { useAppState } from "../shared/context";
import { RefreshLoop, HOST_GUARD_WINDOW_MS } from "../shared/refreshLoop";
import { Toasts } from "../shared/Toasts";
import type { AppStore } from "../shared/store";
import { GuardActions, readGuardView, secondsLeft, type PendingApproval } from "./guardModel";
import "./guard.css";

async function readStatus(store: AppStore): Promise<void> {
  store.set({ hostStatus: (await commands.get_agent_host_status()) as Record<string, unknown> });
}

/// Re-reads on the guard's events for as long as the component is shown.
function useGuardEvents(onChange: () => void): void {
  useEffect(() => {
    const stops = [
      onNativeEvent("incoming-control-approval", onChange),
      onNativeEvent("agent-host-guard-updated", onChange),
    ];
    return () => stops.forEach((stop) => stop.then((s) => s(), () => undefined));
  }, [onChange]);
}

/// Whole seconds tick while something counts down.
function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [active]);
  return now;
}

export function HostGuard({ floating }: { floating: boolean }) {
  const [state, store] = useAppState();
  const [collapsed, setCollapsed] = useState(false);
  const view = readGuardView(state.hostStatus);
  const now = useNow(view.approvals.length > 0);

  const refresh = useMemo(() => () => void readStatus(store).catch(() => undefined), [store]);
  const loop = useMemo(
    () => (floating ? null : new RefreshLoop(() => readStatus(store), () => HOST_GUARD_WINDOW_MS)),
    [floating, store],
  );
  useEffect(() => {
    if (loop) {
      loop.start();
      return () => loop.stop();
    }
    refresh();
  }, [loop, refresh]);
  useGuardEvents(useMemo(() => (loop ? () => loop.kick() : refresh), [loop, refresh]));

  const actions = useMemo(
    () =>
      new GuardActions(commands, {
        toast: (key) => store.toastKey(key),
        error: (error) => store.toastError(error),
      }),
    [store],
  );
  // An action's answer is the new status: shown at once.
  const act = async (work: Promise<unknown>) => {
    const status = await work;
    if (status && typeof status === "object") store.set({ hostStatus: status as Record<string, unknown> });
  };
  const toggle = () => {
    const next = !collapsed;
    setCollapsed(next);
    void actions.setCollapsed(next);
  };

  // In the main window the guard shows itself when someone asks to connect
  // and when hosting that was to resume waits for the screen.
  const waits = view.phase === "waits-for-screen";
  if (floating && view.approvals.length === 0 && !waits) return null;
  const t = store.t.bind(store);

  const body = (
    <div class={floating ? "host-guard floating" : "host-guard whole"} data-testid="host-guard" role="region" aria-label={t("settings.hostTitle")}>
      <header class="host-guard-head">
        <strong data-testid="guard-headline">{t(view.headline.key, view.headline.params)}</strong>
        <button type="button" class="link" data-testid="guard-collapse" onClick={toggle}>
          {collapsed ? t("guard.expand") : t("guard.collapse")}
        </button>
      </header>
      {waits && !collapsed && (
        <div class="host-guard-waits">
          <p class="host-guard-summary">{t("settings.hostingWaitsNote")}</p>
          <div class="host-guard-actions">
            <button type="button" class="primary" data-testid="guard-resume" onClick={() => act(actions.shareScreenAndResume())}>
              {t("settings.hostingResume")}
            </button>
            <button type="button" data-testid="guard-stop" onClick={() => act(actions.stopHosting())}>
              {t("guard.stopHosting")}
            </button>
          </div>
        </div>
      )}
      {waits ? null : collapsed ? (
        <p class="host-guard-summary">
          {view.approvals.length > 0 && `${t("guard.approvals")}: ${view.approvals.length} · `}
          {`${t("guard.controllers")}: ${view.controllers.length}`}
        </p>
      ) : (
        <>
          {view.approvals.length > 0 && (
            <section>
              <h3>{t("guard.approvals")}</h3>
              <ul class="host-guard-list">
                {view.approvals.map((approval) => (
                  <ApprovalRow
                    key={approval.requestId}
                    approval={approval}
                    secs={secondsLeft(approval, now)}
                    t={t}
                    onDecide={(approved) => act(actions.decide(approval.requestId, approved))}
                  />
                ))}
              </ul>
            </section>
          )}
          <section>
            <h3>{t("guard.controllers")}</h3>
            <ul class="host-guard-list" data-testid="guard-controllers">
              {view.controllers.map((c) => (
                <li key={c.sessionId} data-testid="guard-controller">
                  <span class="name">{c.clientName}</span>
                  <span class="detail">
                    {c.clientPlatform} · {c.peerAddr}
                    {c.isRelay && ` · ${t("guard.viaRelay")}`}
                  </span>
                </li>
              ))}
            </ul>
          </section>
          <div class="host-guard-actions">
            <button type="button" data-testid="guard-disconnect" disabled={view.controllers.length === 0} onClick={() => act(actions.disconnect())}>
              {t("guard.disconnect")}
            </button>
            <button type="button" class="danger" data-testid="guard-stop" disabled={view.paused} onClick={() => act(actions.stopHosting())}>
              {t("guard.stopHosting")}
            </button>
          </div>
        </>
      )}
    </div>
  );
  return floating ? (
    body
  ) : (
    <div class="guard-window">
      {body}
      <Toasts />
    </div>
  );
}

function ApprovalRow(props: {
  approval: PendingApproval;
  secs: number;
  t: (key: string, params?: Record<string, string | number>) => string;
  onDecide: (approved: boolean) => void;
}) {
  const { approval, secs, t, onDecide } = props;
  return (
    <li data-testid="guard-approval" data-request-id={approval.requestId}>
      <span class="name">{approval.clientName}</span>
      <span class="detail">
        {approval.clientPlatform} · {approval.peerAddr} · {t("guard.expiresIn", { sec: secs })}
      </span>
      <span class="buttons">
        <button type="button" class="primary" data-testid="guard-approve" onClick={() => onDecide(true)}>
          {t("guard.approve")}
        </button>
        <button type="button" data-testid="guard-refuse" onClick={() => onDecide(false)}>
          {t("guard.refuse")}
        </button>
      </span>
    </li>
  );
}
