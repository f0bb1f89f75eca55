// What the settings show of AI agents (MCP): the gateway's status with its two client
// snippets, the folder agents move files through, the audit's newest lines, and, for this
// device as a host, what it lets agents of its controllers do. Answers are read value by
// value; texts from agents and hosts stay texts. The commands are injected, so each
// action runs in node against a scripted native side.
import type { CommandInput } from "../../native/args";
import { asArray, asText, isObject, maybeNumber, objectOrNull, readRecord, type FieldTable } from "../../native/values";
import { GLOBAL_PAUSE } from "../shared/mcpControl";
import { attempt } from "./hostActions";

export interface GatewayStatus {
  running: boolean;
  port: number;
  httpUrl: string;
  protocolVersion: string;
  toolCount: number;
  allowAgentOperate: boolean;
  stdioConfig: string;
  /// Holds the bearer token: shown masked, copied whole only on the user's click.
  httpConfig: string;
}

const GATEWAY_STATUS = {
  running: ["flag", "running"],
  port: ["number", "port"],
  httpUrl: ["text", "http_url"],
  protocolVersion: ["text", "protocol_version"],
  toolCount: ["number", "tool_count"],
  allowAgentOperate: ["flag", "allow_agent_operate"],
  stdioConfig: ["text", "stdio_config_json"],
  httpConfig: ["text", "http_config_json"],
} as const satisfies FieldTable;

/// The gateway's status, or null when the answer is no object.
export function readGatewayStatus(value: unknown): GatewayStatus | null {
  const o = objectOrNull(value);
  return o && readRecord(o, GATEWAY_STATUS);
}

const MASK = "••••••••";

/// The snippet as the screen shows it: every bearer credential replaced by dots.
export const maskSnippet = (snippet: string): string => snippet.replace(/(Bearer\s+)[^"\s\\]+/gi, `$1${MASK}`);

/// The folder agents move files through: "MCP" inside the folder the page browses.
export function transferFolder(browseFolder: string): string | null {
  const base = browseFolder.replace(/\/+$/, "");
  return browseFolder === "" ? null : `${base}/MCP`;
}

export interface AuditLine {
  tsMs: number | null;
  tool: string;
  hostId: string;
  ok: boolean | null;
  errorCode: string;
  /// The call failed after it may have changed something on the host.
  dirty: boolean;
  summary: string;
  /// The line as the log holds it, shown when the user asks.
  raw: string;
}

/// The audit's newest lines, newest first; a line the log could not read as JSON comes as
/// {"raw": text} and is shown as that text.
export function readAuditTail(value: unknown): AuditLine[] {
  return asArray(value).flatMap((o): AuditLine[] => {
    if (!isObject(o)) return [];
    if (typeof o.raw === "string") return [{ tsMs: null, tool: "", hostId: "", ok: null, errorCode: "", dirty: false, summary: o.raw, raw: o.raw }];
    return [
      {
        tsMs: maybeNumber(o.ts_ms) ?? maybeNumber(o.ts),
        tool: asText(o.tool, asText(o.op)),
        hostId: asText(o.host_id),
        ok: typeof o.ok === "boolean" ? o.ok : null,
        errorCode: asText(o.error_code),
        dirty: o.dirty === true,
        summary: asText(o.summary),
        raw: JSON.stringify(o),
      },
    ];
  });
}

/// A text of the interface: a message key and its parameters.
export type Said = { key: string; params?: Record<string, string> };

/// One audit line as a row: when, on which host, what, and how it ended. The host's name is
/// the one it gave (a text from the network); `action` is a said text for the human's own
/// switches and the tool's name otherwise; `outcome` is null for a line that did not read.
export interface AuditRow {
  tsMs: number | null;
  host: Said | { text: string };
  action: Said | { text: string };
  outcome: Said | null;
  /// The outcome's second part: the call may have acted before it failed.
  mayHaveActed: boolean;
  raw: string;
}

/// Error codes said in words; any other code is shown as it is.
const OUTCOME_CODES: Record<string, string> = {
  PAUSED_BY_HUMAN: "agents.auditPausedByYou",
  PERM_VIEW_ONLY: "agents.auditViewOnlyRefused",
  MCP_SCOPE_DENIED: "agents.auditScopeDenied",
};

/// The arguments the human's own switches were logged with (compact JSON, may be cut).
function humanArguments(summary: string): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(summary);
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

function auditAction(line: AuditLine): Said | { text: string } {
  if (line.tool === "ui_set_human_pause") {
    const args = humanArguments(line.summary);
    const all = args.global === true || line.hostId === GLOBAL_PAUSE;
    if (args.paused === true) return { key: all ? "agents.auditPausedAll" : "agents.auditPausedHost" };
    if (args.paused === false) return { key: all ? "agents.auditResumedAll" : "agents.auditResumedHost" };
  }
  if (line.tool === "ui_set_allow_agent_operate") {
    const args = humanArguments(line.summary);
    if (args.allow === true) return { key: "agents.auditAllowedOperate" };
    if (args.allow === false) return { key: "agents.auditViewOnly" };
  }
  return { text: line.tool || line.summary };
}

/// `nameOf` gives the name a host id is known by, or null.
export function auditRow(line: AuditLine, nameOf: (hostId: string) => string | null): AuditRow {
  const host = line.hostId === GLOBAL_PAUSE ? { key: "agents.auditAllHosts" } : line.hostId ? { text: nameOf(line.hostId) || line.hostId } : { text: "" };
  let outcome: Said | null = null;
  if (line.ok === true) outcome = { key: "agents.auditDone" };
  else if (line.ok === false) {
    const code = line.errorCode || "EXECUTION_FAILED";
    outcome = Object.hasOwn(OUTCOME_CODES, code) ? { key: OUTCOME_CODES[code] } : { key: "agents.auditFailed", params: { code } };
  }
  return { tsMs: line.tsMs, host, action: line.ok === null ? { text: line.summary } : auditAction(line), outcome, mayHaveActed: line.ok === false && line.dirty, raw: line.raw };
}

/// What this device as a host lets the agents of its controllers do.
export interface AgentAccess {
  allowRemoteTerminal: boolean;
  mcpAllowed: boolean;
  mcpAllowTerminalExec: boolean;
  mcpAllowFileRead: boolean;
  mcpAllowFileWrite: boolean;
  mcpAllowScreenCapture: boolean;
  mcpAllowGuiInput: boolean;
}

const AGENT_ACCESS = {
  allowRemoteTerminal: ["flag", "allow_remote_terminal"],
  mcpAllowed: ["flag", "mcp_allowed"],
  mcpAllowTerminalExec: ["flag", "mcp_allow_terminal_exec"],
  mcpAllowFileRead: ["flag", "mcp_allow_file_read"],
  mcpAllowFileWrite: ["flag", "mcp_allow_file_write"],
  mcpAllowScreenCapture: ["flag", "mcp_allow_screen_capture"],
  mcpAllowGuiInput: ["flag", "mcp_allow_gui_input"],
} as const satisfies FieldTable;

/// Read back from the host status (`get_agent_host_status`); null before it is known.
export function readAgentAccess(hostStatus: Record<string, unknown> | null): AgentAccess | null {
  return hostStatus && readRecord(hostStatus, AGENT_ACCESS);
}

/// The switches that need terminals on the host.
const NEEDS_TERMINALS: ReadonlySet<keyof AgentAccess> = new Set(["allowRemoteTerminal", "mcpAllowTerminalExec"]);

/// How one switch is shown: what it says is in force, and, when it cannot be changed, why
/// (a message key). A switch the host cannot honour, or one under the agents' switch while
/// that is off, shows off: nothing it grants is in force. Its stored value is kept for the
/// day it applies.
export function accessSwitch(
  hostStatus: Record<string, unknown> | null,
  key: keyof AgentAccess,
): { checked: boolean; unavailable: string | null } | null {
  const access = readAgentAccess(hostStatus);
  if (!access || !hostStatus) return null;
  // Only a host that says it has no terminals is taken at its word.
  if (NEEDS_TERMINALS.has(key) && hostStatus.remote_terminal_supported === false) return { checked: false, unavailable: "agents.noTerminalsHere" };
  if (key !== "allowRemoteTerminal" && key !== "mcpAllowed" && !access.mcpAllowed) return { checked: false, unavailable: "agents.needsAgentsAllowed" };
  return { checked: access[key], unavailable: null };
}

/// The switches in the order the settings list them: the terminal, agents at all, then the
/// five things an agent may be let do.
export const AGENT_ACCESS_SWITCHES: (keyof AgentAccess)[] = [
  "allowRemoteTerminal",
  "mcpAllowed",
  "mcpAllowScreenCapture",
  "mcpAllowGuiInput",
  "mcpAllowTerminalExec",
  "mcpAllowFileRead",
  "mcpAllowFileWrite",
];

export interface AgentCommands {
  get_mcp_gateway_status(): Promise<unknown>;
  set_mcp_gateway_enabled(input: CommandInput<"set_mcp_gateway_enabled">): Promise<unknown>;
  set_mcp_allow_operate(input: CommandInput<"set_mcp_allow_operate">): Promise<unknown>;
  get_mcp_audit_recent(input?: CommandInput<"get_mcp_audit_recent">): Promise<unknown>;
  list_local_files(input: CommandInput<"list_local_files">): Promise<unknown>;
  write_local_clipboard_text(input: CommandInput<"write_local_clipboard_text">): Promise<unknown>;
  set_agent_terminal_and_mcp_options(input: CommandInput<"set_agent_terminal_and_mcp_options">): Promise<unknown>;
}

/// Both switches answer the gateway's status as it now is.
export const setGatewayEnabled = (commands: AgentCommands, enabled: boolean) =>
  attempt(() => commands.set_mcp_gateway_enabled({ enabled }));

export const setAllowOperate = (commands: AgentCommands, allow: boolean) => attempt(() => commands.set_mcp_allow_operate({ allow }));

/// Changes one of this host's switches; the others are sent as absent and stay as they
/// are. Answers the host status.
export const setAgentAccess = (commands: AgentCommands, key: keyof AgentAccess, on: boolean) =>
  attempt(() => commands.set_agent_terminal_and_mcp_options({ [key]: on }));

/// Copies the snippet whole (the token in clear) to the clipboard; nothing else sees it.
export const copySnippet = (commands: AgentCommands, snippet: string) => attempt(() => commands.write_local_clipboard_text({ text: snippet }));

/// The folder the page browses, from a listing of its base (its `current_path`).
export async function readBrowseFolder(commands: AgentCommands): Promise<string> {
  const listing = await commands.list_local_files({ path: null });
  return isObject(listing) ? asText(listing.current_path) : "";
}
