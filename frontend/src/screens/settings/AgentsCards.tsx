// AI agents (MCP) in the settings: the card of this device's gateway for local agents (its
// two switches, both off until the user turns them on, the status with the client snippets,
// the transfer folder and the audit's newest lines), and the card of what this device as a
// host lets the agents of its controllers do. Larger layout only.
import { useEffect, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { useAppState } from "../shared/context";
import {
  AGENT_ACCESS_SWITCHES,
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
} from "./agentsModel";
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
      {audit && audit.length > 0 && (
        <ul class="settings-list agents-audit">
          {audit.map((line, i) => (
            <li key={i} data-testid="agents-audit-line">
              <span class="muted">{line.tsMs !== null ? new Date(line.tsMs).toLocaleString(state.language) : ""}</span>{" "}
              <span class="mono">{line.tool}</span> {line.hostId && <span class="muted">{line.hostId}</span>}{" "}
              {line.ok === false ? <span class="error">{line.errorCode}</span> : null} <span class="muted">{line.summary}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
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
  const access = readAgentAccess(state.hostStatus);
  if (state.isPhone || !access) return null;
  const t = store.t.bind(store);
  return (
    <section class="settings-card" data-testid="agent-access-card">
      <h2>{t("agents.accessTitle")}</h2>
      <p class="settings-note">{t("agents.accessNote")}</p>
      {AGENT_ACCESS_SWITCHES.map((key) => (
        <Switch
          key={key}
          testId={`agent-access-${key}`}
          label={t(ACCESS_LABELS[key])}
          checked={access[key]}
          disabled={busy}
          onChange={async (on) => {
            setBusy(true);
            const outcome = await setAgentAccess(commands, key, on);
            setBusy(false);
            showOutcome(store, outcome);
          }}
        />
      ))}
    </section>
  );
}
