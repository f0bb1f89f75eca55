// The remote terminals of the selected target: the host's environment check, the unlock
// form, one pane or two side by side, the terminal list and the host's telemetry.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { errorText } from "../../native/errors";
import { onNativeEvent } from "../../native/events";
import { useAppState } from "../shared/context";
import { asObject } from "../../native/values";
import { readConnectedHosts, type ConnectedHost } from "../shared/types";
import type { PaneState } from "./pane";
import {
  attachOrOpen,
  environmentVerdict,
  readTerminalList,
  readUnlock,
  telemetryLine,
  terminalRefusalKey,
  type AttachOutcome,
  type TerminalSummary,
  type UnlockVerdict,
} from "./session";
import { XtermPane } from "./XtermPane";
import "./terminal.css";

const REFRESH_MS = 2_500;

type Phase =
  | { kind: "checking" }
  | { kind: "unlock"; verdict: UnlockVerdict | null; error: string | null }
  | { kind: "message"; text: string }
  | { kind: "ready" };

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function TerminalSection() {
  const [state, store] = useAppState();
  const { hostId, targetId } = state.selection;
  const [hosts, setHosts] = useState<ConnectedHost[]>(state.hosts);
  const [loaded, setLoaded] = useState(false);

  // The connected hosts as this section sees them (for the picker and the host's return).
  useEffect(() => {
    let stopped = false;
    let timer = 0;
    const read = async () => {
      try {
        const list = readConnectedHosts(await commands.list_connected_hosts());
        if (!stopped) {
          setHosts(list);
          setLoaded(true);
        }
      } catch {
        // Read again at the next period.
      }
      if (!stopped) timer = window.setTimeout(read, REFRESH_MS);
    };
    void read();
    // A host that drops is marked at once, so that its return is seen even when it comes
    // back before the next read.
    const dropped = ({ hostId: gone }: { hostId: string | null }) =>
      setHosts((list) => list.map((h) => (h.hostId === gone ? { ...h, connected: false } : h)));
    const unlisten = (["remote-host-kicked-by-peer", "remote-host-transport-dropped", "remote-host-manually-disconnected"] as const).map(
      (name) => onNativeEvent(name, dropped),
    );
    return () => {
      stopped = true;
      window.clearTimeout(timer);
      for (const off of unlisten) void off.then((f) => f(), () => {});
    };
  }, []);

  const host = hosts.find((h) => h.hostId === hostId);
  if (!hostId || !targetId) {
    return (
      <section class="section terminal-section" data-testid="section-terminal">
        <p>{store.t("terminal.noHost")}</p>
        <ul class="terminal-hosts">
          {hosts
            .filter((h) => h.connected)
            .flatMap((h) =>
              h.targets.map((t) => {
                const refusal = terminalRefusalKey(h.hostPlatform, t);
                return (
                  <li key={`${h.hostId}/${t.id}`} data-testid="terminal-target">
                    <button
                      type="button"
                      data-testid="terminal-open-target"
                      disabled={refusal !== null}
                      onClick={() => store.select(h.hostId, t.id)}
                    >
                      {store.t("terminal.openOn", { name: `${h.hostName} · ${t.name}` })}
                    </button>
                    {refusal && (
                      <span class="muted" data-testid="terminal-target-reason">
                        {store.t(refusal)}
                      </span>
                    )}
                  </li>
                );
              }),
            )}
        </ul>
      </section>
    );
  }
  // A target its host lists without terminals: the reason, and nothing asked of the host.
  const target = host?.targets.find((t) => t.id === targetId);
  const refusal = host && target ? terminalRefusalKey(host.hostPlatform, target) : null;
  if (refusal) {
    return (
      <section class="section terminal-section" data-testid="section-terminal">
        <p class="error" data-testid="terminal-message" data-reason="no-terminal">
          {store.t(refusal)}
        </p>
      </section>
    );
  }
  return <TargetTerminals key={`${hostId}/${targetId}`} hostId={hostId} targetId={targetId} hostConnected={host ? host.connected : !loaded} />;
}

function TargetTerminals({ hostId, targetId, hostConnected }: { hostId: string; targetId: string; hostConnected: boolean }) {
  const [state, store] = useAppState();
  const [phase, setPhase] = useState<Phase>({ kind: "checking" });
  const [attempt, setAttempt] = useState(0);
  const [split, setSplit] = useState(false);
  const [panes, setPanes] = useState<Record<number, PaneState>>({});
  const [terminals, setTerminals] = useState<TerminalSummary[]>([]);
  const [telemetry, setTelemetry] = useState<Record<string, unknown> | null>(null);
  const [credential, setCredential] = useState("");
  const panesRef = useRef(panes);
  panesRef.current = panes;
  const offsets = useRef(new Map<string, number>());
  const language = state.language;

  // Step one: what the host says about terminals on this target.
  useEffect(() => {
    let stopped = false;
    setPhase({ kind: "checking" });
    commands
      .check_remote_terminal_environment({ hostId, targetId })
      .then((answer) => ({ answer }), (error) => ({ error }))
      .then((outcome) => {
        if (stopped) return;
        const verdict = environmentVerdict(outcome);
        if (verdict.kind === "continue") setPhase({ kind: "ready" });
        else if (verdict.kind === "unlock") setPhase({ kind: "unlock", verdict: null, error: null });
        else if (verdict.kind === "message") setPhase({ kind: "message", text: store.t(verdict.key) });
        else setPhase({ kind: "message", text: errorText(verdict.error, language) });
      });
    return () => {
      stopped = true;
    };
  }, [attempt]);

  // While ready: the terminal list and the host's telemetry (whose failure is ignored).
  useEffect(() => {
    if (phase.kind !== "ready") return;
    let stopped = false;
    let timer = 0;
    const refresh = async () => {
      const [list, tele] = await Promise.allSettled([
        commands.list_remote_terminals({ hostId, targetId }),
        commands.get_remote_system_telemetry({ hostId, targetId }),
      ]);
      if (stopped) return;
      if (list.status === "fulfilled") setTerminals(readTerminalList(list.value));
      if (tele.status === "fulfilled") setTelemetry(asObject(tele.value));
      timer = window.setTimeout(refresh, REFRESH_MS);
    };
    timer = window.setTimeout(refresh, REFRESH_MS);
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [phase.kind]);

  const open = (index: number) => (cols: number, rows: number) => {
    const others = new Set(
      Object.entries(panesRef.current)
        .filter(([i]) => Number(i) !== index)
        .map(([, p]) => p.termId),
    );
    return attachOrOpen(
      {
        list: () => commands.list_remote_terminals({ hostId, targetId }),
        attach: (termId, knownOffset) => commands.attach_remote_terminal({ hostId, targetId, termId, cols, rows, knownOffset }),
        open: () => commands.open_remote_terminal({ hostId, targetId, customTitle: null, shell: null, cols, rows, cwd: null }),
        sleep,
      },
      others,
      offsets.current,
    );
  };

  const onOutcome = (outcome: AttachOutcome) => {
    if (outcome.kind === "locked") setPhase({ kind: "unlock", verdict: null, error: null });
    else if (outcome.kind === "failed") {
      const reason = errorText(outcome.error, language);
      setPhase({ kind: "message", text: outcome.error ? store.t("terminal.openFailed", { reason }) : reason });
    }
  };

  // Offsets move with every round of output: they are kept aside, and the section renders
  // again only when a pane's terminal or its exit changes.
  const onState = (index: number) => (paneState: PaneState) => {
    if (paneState.offset !== null) offsets.current.set(paneState.termId, paneState.offset);
    const shown = panesRef.current[index];
    if (shown && shown.termId === paneState.termId && shown.exited === paneState.exited) return;
    setPanes((all) => ({ ...all, [index]: paneState }));
  };

  const verify = async (event: Event) => {
    event.preventDefault();
    try {
      const verdict = readUnlock(
        await commands.verify_remote_terminal_access({ hostId, targetId, credential: credential.trim(), unlockDesktop: false }),
      );
      if (verdict.verified) {
        setCredential("");
        setPhase({ kind: "ready" });
      } else setPhase({ kind: "unlock", verdict, error: errorText(verdict.message, language) });
    } catch (error) {
      setPhase({ kind: "unlock", verdict: phase.kind === "unlock" ? phase.verdict : null, error: errorText(error, language) });
    }
  };

  const toggleSplit = () => {
    if (split) setPanes((all) => ({ 0: all[0] }));
    setSplit(!split);
  };

  return (
    <section class="section terminal-section" data-testid="section-terminal">
      <header class="terminal-bar">
        <TelemetryLine telemetry={telemetry} />
        {phase.kind === "ready" && (
          <button type="button" data-testid="terminal-split" onClick={toggleSplit}>
            {store.t(split ? "terminal.single" : "terminal.split")}
          </button>
        )}
      </header>
      {phase.kind === "checking" && <p>{store.t("terminal.checking")}</p>}
      {phase.kind === "message" && (
        <p class="error" data-testid="terminal-message">
          {phase.text}{" "}
          <button type="button" onClick={() => setAttempt((n) => n + 1)}>
            {store.t("terminal.retry")}
          </button>
        </p>
      )}
      {phase.kind === "unlock" && (
        <form class="terminal-unlock" data-testid="terminal-unlock" onSubmit={verify}>
          <p>{store.t("terminal.unlockTitle")}</p>
          <input
            type="password"
            autocomplete="current-password"
            placeholder={store.t("terminal.unlockCredential")}
            value={credential}
            onInput={(e) => setCredential((e.target as HTMLInputElement).value)}
          />
          <button type="submit">{store.t("terminal.unlockSubmit")}</button>
          {phase.verdict && phase.verdict.maxAttempts > 0 && (
            <span>{store.t("terminal.unlockAttempts", { used: phase.verdict.attemptsUsed, max: phase.verdict.maxAttempts })}</span>
          )}
          {phase.error && <p class="error">{phase.error}</p>}
        </form>
      )}
      {phase.kind === "ready" && !hostConnected && <p data-testid="terminal-waiting">{store.t("terminal.waitingHost")}</p>}
      {phase.kind === "ready" && (
        <div class={split ? "terminal-panes split" : "terminal-panes"}>
          {(split ? [0, 1] : [0]).map((index) => (
            <div class="terminal-column" key={index}>
              {panes[index]?.exited && (
                <p class="terminal-exited" data-testid="terminal-exited">
                  {store.t("terminal.exited", { reason: panes[index].exited! })}
                </p>
              )}
              <XtermPane
                hostId={hostId}
                targetId={targetId}
                split={split}
                hostConnected={hostConnected}
                open={open(index)}
                onOutcome={onOutcome}
                onState={onState(index)}
              />
            </div>
          ))}
        </div>
      )}
      {phase.kind === "ready" && terminals.length > 0 && (
        <ul class="terminal-list" data-testid="terminal-list">
          {terminals.map((t) => (
            <li key={t.termId}>
              {t.title} <span class="terminal-state">{t.state}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function TelemetryLine({ telemetry }: { telemetry: Record<string, unknown> | null }) {
  const [, store] = useAppState();
  if (!telemetry) return <span />;
  return (
    <span class="terminal-telemetry" data-testid="terminal-telemetry">
      {telemetryLine(telemetry, store.t.bind(store))}
    </span>
  );
}
