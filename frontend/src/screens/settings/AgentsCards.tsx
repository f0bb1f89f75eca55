// AI agents (MCP) in the settings: the card of this device's gateway for local agents (its
// two switches, both off until the user turns them on, the status with the client snippets,
// the transfer folder and the audit's newest lines), and the card of what this device as a
// host lets the agents of its controllers do. Larger layout only.
import { Fragment } from "preact";
import { useEffect, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { useAppState } from "../shared/context";
import {
  AGENT_ACCESS_SWITCHES,
  accessSwitch,
  auditRow,
  copySnippet,
  maskSnippet,
  readAgentAccess,
  readAuditTail,
  readBrowseFolder,
  readGatewayStatus,
  setAgentAccess,
  setAllowOperate,
  setGatewayEnabled,
  transferFolder,
  type AuditLine,
  type GatewayStatus,
  type Said,
} from "./agentsModel";
import type { AppStore } from "../shared/store";
import { Switch } from "./HostPanel";
import { showOutcome } from "./outcome";
import "./agents.css";

const ACCESS_LABELS: Record<(typeof AGENT_ACCESS_SWITCHES)[number], string> = {
  allowRemoteTerminal: "agents.allowRemoteTerminal",
  mcpAllowed: "agents.mcpAllowed",
  mcpAllowScreenCapture: "agents.mcpAllowScreenCapture",
  mcpAllowGuiInput: "agents.mcpAllowGuiInput",
  mcpAllowTerminalExec: "agents.mcpAllowTerminalExec",
  mcpAllowFileRead: "agents.mcpAllowFileRead",
  mcpAllowFileWrite: "agents.mcpAllowFileWrite",
};

export function AgentsCard() {
  const [state, store] = useAppState();
  const [status, setStatus] = useState<GatewayStatus | null>(null);
  const [audit, setAudit] = useState<AuditLine[] | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const t = store.t.bind(store);

  const readAudit = () =>
    commands.get_mcp_audit_recent().then(
      (v) => setAudit(readAuditTail(v)),
      (error) => store.toastError(error),
    );
  useEffect(() => {
    commands.get_mcp_gateway_status().then(
      (v) => setStatus(readGatewayStatus(v)),
      (error) => store.toastError(error),
    );
    void readAudit();
    readBrowseFolder(commands).then(
      (f) => setFolder(transferFolder(f)),
      () => setFolder(null),
    );
  }, []);

  if (state.isPhone) return null;
  // A refused switch leaves the status as last read.
  const change = async (work: ReturnType<typeof setGatewayEnabled>) => {
    setBusy(true);
    const outcome = await work;
    setBusy(false);
    if (showOutcome(store, outcome) && outcome.ok) setStatus(readGatewayStatus(outcome.value) ?? status);
  };
  const copy = async (snippet: string) => {
    if (showOutcome(store, await copySnippet(commands, snippet))) store.toastKey("agents.copied");
  };
  return (
    <section class="settings-card agents-card" data-testid="agents-card">
      <h2>{t("agents.title")}</h2>
      <p class="settings-note">{t("agents.intro")}</p>
      <Switch
        testId="agents-gateway"
        label={t("agents.gatewaySwitch")}
        checked={status?.running ?? false}
        disabled={busy || !status}
        onChange={(on) => change(setGatewayEnabled(commands, on))}
      />
      <Switch
        testId="agents-allow-operate"
        label={t("agents.allowOperateSwitch")}
        checked={status?.allowAgentOperate ?? false}
        disabled={busy || !status}
        onChange={(on) => change(setAllowOperate(commands, on))}
      />
      {status && (
        <dl class="facts" data-testid="agents-status">
          <dt>{t("agents.state")}</dt>
          <dd data-testid="agents-state">{status.running ? t("agents.running", { url: status.httpUrl }) : t("agents.stopped")}</dd>
          <dt>{t("agents.tools")}</dt>
          <dd>
            {status.toolCount} · MCP {status.protocolVersion}
          </dd>
          <dt>{t("agents.folder")}</dt>
          <dd class="mono" data-testid="agents-folder">
            {folder ?? t("agents.folderUnknown")}
          </dd>
        </dl>
      )}
      {status && (
        <div class="agents-snippets">
          <Snippet testId="agents-snippet-stdio" title={t("agents.snippetStdio")} shown={status.stdioConfig} onCopy={() => copy(status.stdioConfig)} />
          <Snippet
            testId="agents-snippet-http"
            title={t("agents.snippetHttp")}
            shown={maskSnippet(status.httpConfig)}
            onCopy={() => copy(status.httpConfig)}
          />
        </div>
      )}
      <div class="settings-row">
        <h3>{t("agents.auditTitle")}</h3>
        <button type="button" data-testid="agents-audit-refresh" onClick={() => void readAudit()}>
          {t("agents.auditRefresh")}
        </button>
      </div>
      {audit && audit.length === 0 && <p class="settings-note">{t("agents.auditEmpty")}</p>}
      {audit && audit.length > 0 && <AuditTable lines={audit} />}
    </section>
  );
}

const said = (t: AppStore["t"], what: Said | { text: string }) => ("key" in what ? t(what.key, what.params) : what.text);

/// The audit's rows: time, host, what was done, how it ended; each line's own text on demand.
function AuditTable({ lines }: { lines: AuditLine[] }) {
  const [state, store] = useAppState();
  const [open, setOpen] = useState<ReadonlySet<number>>(new Set());
  const t = store.t.bind(store);
  const nameOf = (hostId: string) =>
    [...state.hosts, ...state.bookmarks, ...state.lan].find((h) => h.hostId === hostId && h.hostName.trim() !== "")?.hostName ?? null;
  const toggle = (i: number) =>
    setOpen((was) => {
      const next = new Set(was);
      if (!next.delete(i)) next.add(i);
      return next;
    });
  const when = (tsMs: number | null) =>
    tsMs === null ? "" : new Date(tsMs).toLocaleString(state.language, { dateStyle: "short", timeStyle: "medium" });
  return (
    <div class="agents-audit">
      <table>
        <thead>
          <tr>
            <th>{t("agents.auditTime")}</th>
            <th>{t("agents.auditHost")}</th>
            <th>{t("agents.auditAction")}</th>
            <th>{t("agents.auditOutcome")}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {lines.map((line, i) => {
            const row = auditRow(line, nameOf);
            const host = said(t, row.host);
            return (
              <Fragment key={i}>
                <tr data-testid="agents-audit-line">
                  <td class="when" data-testid="agents-audit-time">
                    {when(row.tsMs)}
                  </td>
                  <td class="host" data-testid="agents-audit-host" title={host}>
                    {host}
                  </td>
                  <td class={"key" in row.action ? "" : "mono"} data-testid="agents-audit-action">
                    {said(t, row.action)}
                  </td>
                  <td data-testid="agents-audit-outcome" class={line.ok === false ? "error" : ""}>
                    {row.outcome && said(t, row.outcome)}
                    {row.mayHaveActed && ` · ${t("agents.auditMayHaveActed")}`}
                  </td>
                  <td>
                    <button type="button" class="link" data-testid="agents-audit-raw-toggle" aria-expanded={open.has(i)} onClick={() => toggle(i)}>
                      {t(open.has(i) ? "agents.auditHideRaw" : "agents.auditShowRaw")}
                    </button>
                  </td>
                </tr>
                {open.has(i) && (
                  <tr class="raw">
                    <td colSpan={5}>
                      <pre class="mono" data-testid="agents-audit-raw">
                        {row.raw}
                      </pre>
                    </td>
                  </tr>
                )}
              </Fragment>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function Snippet(props: { testId: string; title: string; shown: string; onCopy: () => void }) {
  const [, store] = useAppState();
  return (
    <div class="agents-snippet">
      <div class="settings-row">
        <span>{props.title}</span>
        <button type="button" data-testid={`${props.testId}-copy`} onClick={props.onCopy}>
          {store.t("agents.copy")}
        </button>
      </div>
      <pre class="mono" data-testid={props.testId}>
        {props.shown}
      </pre>
    </div>
  );
}

export function AgentAccessCard() {
  const [state, store] = useAppState();
  const [busy, setBusy] = useState(false);
  if (state.isPhone || !readAgentAccess(state.hostStatus)) return null;
  const t = store.t.bind(store);
  return (
    <section class="settings-card" data-testid="agent-access-card">
      <h2>{t("agents.accessTitle")}</h2>
      <p class="settings-note">{t("agents.accessNote")}</p>
      {AGENT_ACCESS_SWITCHES.map((key) => {
        const shown = accessSwitch(state.hostStatus, key)!;
        return (
          <Switch
            key={key}
            testId={`agent-access-${key}`}
            label={t(ACCESS_LABELS[key])}
            checked={shown.checked}
            disabled={busy || shown.unavailable !== null}
            note={shown.unavailable && t(shown.unavailable)}
            onChange={async (on) => {
              setBusy(true);
              const outcome = await setAgentAccess(commands, key, on);
              setBusy(false);
              showOutcome(store, outcome);
            }}
          />
        );
      })}
    </section>
  );
}
