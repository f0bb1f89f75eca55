// How the page fills in a command's payload before it crosses the bridge: keys in the
// native reading order, the page's own defaults, an absent optional value as null, and
// blank optional credentials, addresses and identifiers as null (after trimming), so that
// a stray space never reaches the native side as a PIN or a URL.
import { commandDef, type CommandArgs, type CommandName } from "./commandTable";

type Defaults = { [N in CommandName]?: Partial<CommandArgs<N>> };

/// Values the page picks when a caller leaves them out.
export const COMMAND_DEFAULTS = {
  subscribe_remote_stream: { maxFps: 144 },
  capture_target_thumbnail: { maxWidth: 384 },
  get_diagnostic_log_snapshot: { maxLines: 250, warnOnly: false },
  list_security_audit_logs: { limit: 60 },
  get_mcp_audit_recent: { limit: 50 },
  launch_remote_app: { autoStart: true },
  open_remote_terminal: { persistent: true },
  // Trusting a host is a choice the user makes in the prompt, never a default.
  submit_pending_connect_auth: { trustDevice: false },
  confirm_qr_login_uri: { idleTimeoutMins: 30 },
  sign_in_avantis_account: { mode: "login" },
  resize_remote_terminal: { pixelWidth: 0, pixelHeight: 0 },
} as const satisfies Defaults;

type DefaultedKeys<N extends CommandName> = N extends keyof typeof COMMAND_DEFAULTS
  ? keyof (typeof COMMAND_DEFAULTS)[N]
  : never;

/// What a caller passes: the command's arguments, with the defaulted ones optional.
export type CommandInput<N extends CommandName> = {
  [K in keyof CommandArgs<N> as K extends DefaultedKeys<N> ? never : K]: CommandArgs<N>[K];
} & { [K in keyof CommandArgs<N> as K extends DefaultedKeys<N> ? K : never]?: CommandArgs<N>[K] };

/// Optional texts that are trimmed and sent as null when blank.
const TRIMMED_KEYS = new Set([
  "securityPin",
  "pin",
  "cloudUrl",
  "accessToken",
  "accessKey",
  "selfHostedRelayId",
  "preferredOfficialNodeId",
  "evictHostId",
  "deviceName",
]);

const round = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? Math.round(value) : 0);
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const pipSize = (args: Record<string, unknown>) => {
  args.width = Math.max(16, round(args.width));
  args.height = Math.max(9, round(args.height));
};

/// Sizes and counters the native side reads as unsigned integers.
const ADJUST: { [N in CommandName]?: (args: Record<string, unknown>) => void } = {
  enter_android_pip_mode: pipSize,
  set_android_auto_pip_state: pipSize,
  set_remote_display_resolution: (args) => {
    args.width = Math.max(0, round(args.width));
    args.height = Math.max(0, round(args.height));
  },
  send_remote_video_ack: (args) => {
    // Sequence numbers wrap: keep the low 32 bits.
    args.ackedSeq = round(args.ackedSeq) >>> 0;
    args.renderDelayMs = clamp(round(args.renderDelayMs), 0, 65535);
    args.jitterMs = clamp(round(args.jitterMs), 0, 65535);
    args.rxKbps = Math.max(0, round(args.rxKbps));
  },
};

/// The JSON object a command is invoked with. Keys the command does not read are dropped.
export function buildCommandArgs(name: CommandName, input: Record<string, unknown> = {}): Record<string, unknown> {
  const def = commandDef(name);
  if (!def) throw `INVALID_ARGUMENT: unknown command ${name}`;
  const defaults = (COMMAND_DEFAULTS as Record<string, Record<string, unknown>>)[name] ?? {};
  const args: Record<string, unknown> = {};
  for (const { key, kind, optional } of def.args) {
    let value = input[key];
    if ((value === undefined || value === null) && key in defaults) value = defaults[key];
    if (optional && kind === "text" && typeof value === "string" && TRIMMED_KEYS.has(key)) {
      value = value.trim() || null;
    }
    if (value === undefined) {
      if (!optional) continue;
      value = null;
    }
    args[key] = value;
  }
  ADJUST[name]?.(args);
  return args;
}
