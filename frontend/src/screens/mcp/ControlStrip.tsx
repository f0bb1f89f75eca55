// The main window's strip of what AI agents may do on the hosts: one row per host an agent
// holds, moved out of the view mode or the human paused, with its mode, holder and lease
// and a pause or resume button; "pause all"; and the pause key (Ctrl or Cmd + Alt + Shift
// + P), which pauses every host at once and resumes them only after the user confirms.
// Host names and the states' texts come from the network and are shown as text.
import { useEffect, useRef } from "preact/hooks";
import { useAppState, useSession } from "../shared/context";
import { globallyPaused, isPauseKey, pauseAllIdle, stripRows, type StripRow } from "../shared/mcpControl";
import { announceKeptKey } from "../shared/pageKeys";
import type { AppStore } from "../shared/store";
import "./mcp.css";

const known = (store: AppStore, prefix: string, value: string) => {
  const key = `${prefix}.${value}`;
  const text = store.t(key);
  return text === key ? value : text;
};

function leaseText(store: AppStore, row: StripRow): string {
  if (row.leaseMs === null) return store.t("mcp.leaseNone");
  return store.t("mcp.lease", { sec: Math.ceil(row.leaseMs / 1000) });
}

export function ControlStrip() {
  const [state, store] = useAppState();
  const session = useSession();
  const mcp = session?.mcp;
  const strip = state.mcpStrip;
  const stayPaused = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!mcp) return;
    // Captured before the live view sees the key, so the key never reaches a host; the
    // live view is told, so that it lets go on the host of the chord's modifiers it sent.
    const onKey = (e: KeyboardEvent) => {
      if (!isPauseKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
      announceKeptKey(e);
      if (!e.repeat) void mcp.pauseKey();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [mcp]);

  // The question takes the focus, so that Escape or Enter answers it (staying paused first).
  useEffect(() => {
    if (strip.confirmResume) stayPaused.current?.focus();
  }, [strip.confirmResume]);

  if (!mcp || state.isPhone) return null;
  const t = store.t.bind(store);
  const rows = stripRows(strip.states ?? [], state.hosts);
  const allHeld = globallyPaused(strip.states);
  const idle = pauseAllIdle(strip.states, state.hosts.length);
  return (
    <section class="mcp-strip" data-testid="mcp-strip" aria-label={t("mcp.stripTitle")}>
      <strong>{t("mcp.stripTitle")}</strong>
      {rows.length === 0 ? (
        <span class="muted" data-testid="mcp-strip-empty">
          {t("mcp.stripNone")}
        </span>
      ) : (
        <ul class="mcp-rows">
          {rows.map((row) => (
            <li key={row.hostId} data-testid="mcp-state" data-host-id={row.hostId} data-paused={row.paused ? "true" : "false"}>
              <span class="host-name">{row.global ? t("mcp.globalRow") : row.name}</span>
              {!row.global && (
                <span class="muted" data-testid="mcp-state-facts">
                  {t("mcp.mode")}: {known(store, "mcp.modeName", row.mode)} ·{" "}
                  {/* A pause is the human's hold: it is said once, as the row's state. */}
                  {row.holder !== "human" && `${t("mcp.holder")}: ${known(store, "mcp.holderName", row.holder)} · `}
                  {leaseText(store, row)}
                </span>
              )}
              <span class={row.paused ? "mcp-paused" : "muted"} data-testid="mcp-state-phase">
                {row.paused ? t("mcp.pausedByYou") : t("mcp.running")}
              </span>
              <button
                type="button"
                data-testid="mcp-state-toggle"
                disabled={strip.busy || (!row.global && allHeld && row.paused)}
                title={!row.global && allHeld ? t("mcp.globalHolds") : undefined}
                onClick={() => void mcp.setPaused(row.hostId, !row.paused)}
              >
                {row.paused ? t("mcp.resume") : t("mcp.pause")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <button
        type="button"
        class="mcp-pause-all"
        data-testid="mcp-pause-all"
        disabled={strip.busy || idle !== null}
        title={idle ? t(idle) : undefined}
        aria-describedby={idle ? "mcp-pause-all-why" : undefined}
        onClick={() => void mcp.pauseAll()}
      >
        {t("mcp.pauseAll")}
      </button>
      {idle && (
        <span class="muted" id="mcp-pause-all-why" data-testid="mcp-pause-all-why">
          {t(idle)}
        </span>
      )}
      <span class="muted mcp-key">{t("mcp.pauseKeyHint")}</span>
      {strip.confirmResume && (
        <div class="modal-backdrop" onKeyDown={(e) => e.key === "Escape" && mcp.cancelResume()}>
          <div class="modal" role="dialog" aria-modal="true" aria-labelledby="mcp-resume-title" data-testid="mcp-resume-confirm">
            <h2 id="mcp-resume-title">{t("mcp.resumeTitle")}</h2>
            <p>{t("mcp.resumeBody")}</p>
            <div class="actions">
              <button type="button" ref={stayPaused} data-testid="mcp-resume-cancel" onClick={() => mcp.cancelResume()}>
                {t("mcp.resumeCancel")}
              </button>
              <button type="button" class="primary" data-testid="mcp-resume-accept" onClick={() => void mcp.resumeAll()}>
                {t("mcp.resumeAccept")}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
