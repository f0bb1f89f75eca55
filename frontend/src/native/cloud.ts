// What the page reads out of the answers of the account, sign-in, mesh, relay, private
// cloud and update commands. The answers carry texts from the cloud and from other
// devices (names, error texts): the readers keep only values of the expected type, and
// texts stay texts. No answer carries a secret: the account view has no token and a
// relay only says whether it has a key.

import { asArray, asObject, asText, asTexts, readRecord, readRecords, textOrNull, type FieldTable, type Obj } from "./values";

export type TrustMode = "trusted" | "temporary";
const trustMode = (v: unknown): TrustMode => (v === "temporary" ? "temporary" : "trusted");

/// The signed-in account as the native side shows it (`get_account_session` and the
/// sign-in answers).
export interface AccountView {
  signedIn: boolean;
  email: string | null;
  displayName: string | null;
  /// The picture's address as the profile names it; shown as text, never loaded.
  avatar: string | null;
  cloudUrl: string | null;
  deviceId: string;
  cloudOnline: boolean;
  /// Why the cloud session is not in force (such as "LEASE_INVALID: ..."), shown as text.
  cloudError: string | null;
  trustMode: TrustMode;
  tempIdleTimeoutMins: number;
}

export const SIGNED_OUT: AccountView = {
  signedIn: false,
  email: null,
  displayName: null,
  avatar: null,
  cloudUrl: null,
  deviceId: "",
  cloudOnline: false,
  cloudError: null,
  trustMode: "trusted",
  tempIdleTimeoutMins: 30,
};

const ACCOUNT = {
  signedIn: ["flag", "signed_in"],
  email: ["textOrNull", "email"],
  displayName: ["textOrNull", "display_name"],
  avatar: ["textOrNull", "avatar"],
  cloudUrl: (o) => textOrNull(typeof o.cloud_url === "string" ? o.cloud_url.trim() : null),
  deviceId: ["text", "device_id"],
  cloudOnline: ["flag", "cloud_online"],
  cloudError: ["textOrNull", "cloud_error"],
  trustMode: (o) => trustMode(o.trust_mode),
  tempIdleTimeoutMins: ["number", "temp_idle_timeout_mins", 30],
} as const satisfies FieldTable;

export const readAccount = (value: unknown): AccountView => readRecord(value, ACCOUNT);

/// What the account card says of the cloud connection: up; down with the agent's reason
/// (shown beside it); or, with no reason yet, still being made, as it is just after a
/// sign-in or a network change.
export function cloudStateKey(account: AccountView): string {
  if (account.cloudOnline) return "account.cloudOnline";
  return account.cloudError ? "account.cloudOffline" : "account.cloudConnecting";
}

/// A sign-in flow's state: single sign-on (`start_control_app_sso_login`) or the desktop
/// QR code (`start_desktop_qr_login`), as every poll answers it.
export interface SignInChallenge {
  /// The ticket (single sign-on) or QR id (desktop QR) the polls name.
  id: string;
  status: string;
  expiresAtMs: number;
  /// Single sign-on: the code the browser page shows and the page it opened.
  verificationCode: string;
  authorizeUrl: string;
  /// Desktop QR: the text the code encodes, and the code drawn (SVG text the native side
  /// made; only the start's answer carries it), null when there is none.
  qrUri: string;
  qrPicture: string | null;
  /// Who approved or scanned (from the cloud or the phone).
  who: string | null;
  trustMode: TrustMode;
  idleTimeoutMins: number;
  /// The activated account once approved or confirmed.
  session: AccountView | null;
}

const SIGN_IN_CHALLENGE = {
  id: (o) => asText(o.ticket_id) || asText(o.qr_id),
  status: ["text", "status"],
  expiresAtMs: ["number", "expires_at_ms"],
  verificationCode: ["text", "verification_code"],
  authorizeUrl: ["text", "authorize_url"],
  qrUri: ["text", "qr_uri"],
  qrPicture: (o) => (asText(o.qr_svg).startsWith("<svg ") ? asText(o.qr_svg) : null),
  who: (o) =>
    textOrNull(o.approved_name) ?? textOrNull(o.approved_email) ?? textOrNull(o.scanner_name) ?? textOrNull(o.scanner_email),
  trustMode: (o) => trustMode(o.trust_mode),
  idleTimeoutMins: ["number", "idle_timeout_mins"],
  session: (o) => (o.session && typeof o.session === "object" ? readAccount(o.session) : null),
} as const satisfies FieldTable;

export const readSignInChallenge = (value: unknown): SignInChallenge => readRecord(value, SIGN_IN_CHALLENGE);

/// A desktop's code as the phone scanned it (`scan_qr_login_uri`).
export interface ScannedDesktop {
  qrUri: string;
  desktopName: string;
  osPlatform: string;
  cloudUrl: string;
  /// The code names a cloud other than the account's: that cloud was not told.
  otherCloud: boolean;
}

const SCANNED_DESKTOP = {
  qrUri: ["text", "qr_uri"],
  desktopName: ["text", "desktop_name"],
  osPlatform: ["text", "os_platform"],
  cloudUrl: ["text", "cloud_url"],
  otherCloud: ["flag", "cloud_skipped"],
} as const satisfies FieldTable;

export const readScannedDesktop = (value: unknown): ScannedDesktop => readRecord(value, SCANNED_DESKTOP);

/// A scanned text that is a desktop's sign-in code rather than anything else.
export const isQrLoginCode = (scanned: string): boolean => scanned.includes("qrlogin?") || scanned.includes("id=");

/// A device of the account's directory or a private-cloud peer. `raw` is the summary as
/// listed: `smart_connect_mesh_node` takes it back unchanged.
export interface MeshNode {
  deviceId: string;
  displayName: string;
  osPlatform: string;
  nodeKind: string;
  online: boolean;
  trpPort: number;
  requiresPin: boolean;
  lanAddrs: string[];
  raw: Obj;
}

const MESH_NODE = {
  deviceId: ["text", "device_id"],
  displayName: (o) => asText(o.display_name) || asText(o.device_id),
  osPlatform: ["text", "os_platform"],
  nodeKind: ["text", "node_kind"],
  online: ["flag", "online"],
  trpPort: ["number", "trp_port"],
  requiresPin: ["flag", "requires_pin"],
  lanAddrs: ["texts", "lan_addrs"],
  raw: (o) => o,
} as const satisfies FieldTable;

/// The listed devices; entries without a device id are left out.
export const readMeshNodes = (value: unknown): MeshNode[] => readRecords(value, MESH_NODE, (node) => node.deviceId !== "");

/// `fresh` unless it lists exactly what `shown` lists (every summary as the native side
/// wrote it, in order): then `shown` itself, so that what is drawn from it is not drawn again.
export function keepSameNodes(shown: MeshNode[], fresh: MeshNode[]): MeshNode[] {
  if (shown.length !== fresh.length) return fresh;
  for (let i = 0; i < fresh.length; i++) {
    if (JSON.stringify(shown[i].raw) !== JSON.stringify(fresh[i].raw)) return fresh;
  }
  return shown;
}

/// Account devices first, then the private cloud's peers that are not account devices.
export function mergeDevices(account: MeshNode[], peers: MeshNode[]): MeshNode[] {
  const seen = new Set(account.map((n) => n.deviceId));
  return [...account, ...peers.filter((n) => !seen.has(n.deviceId))];
}

export interface SelfHostedRelay {
  id: string;
  name: string;
  wsUrl: string;
  hasKey: boolean;
  serverPubkeyHex: string | null;
}

const SELF_HOSTED_RELAY = {
  id: ["text", "id"],
  name: (o) => asText(o.name) || asText(o.ws_url),
  wsUrl: ["text", "ws_url"],
  hasKey: ["flag", "has_key"],
  serverPubkeyHex: ["textOrNull", "server_pubkey_hex"],
} as const satisfies FieldTable;

export const readSelfHostedRelays = (value: unknown): SelfHostedRelay[] =>
  readRecords(value, SELF_HOSTED_RELAY, (relay) => relay.id !== "");

export interface PrivateCloudStatus {
  enabled: boolean;
  wsUrl: string;
  hasKey: boolean;
  peerCode: string;
  deviceId: string;
}

const PRIVATE_CLOUD = {
  enabled: ["flag", "enabled"],
  wsUrl: ["text", "ws_url"],
  hasKey: ["flag", "has_key"],
  peerCode: ["text", "peer_code"],
  deviceId: ["text", "device_id"],
} as const satisfies FieldTable;

export const readPrivateCloud = (value: unknown): PrivateCloudStatus => readRecord(value, PRIVATE_CLOUD);

/// `check_app_update`: what the update dialog shows.
export interface UpdateOffer {
  hasUpdate: boolean;
  currentVersion: string;
  latestVersion: string;
  fileName: string;
  sizeBytes: number;
  sha256: string;
  updateMode: string;
  /// The release's changelog entry when the answer carries one.
  changelog: Obj | null;
}

const UPDATE_OFFER = {
  hasUpdate: ["flag", "has_update"],
  currentVersion: ["text", "current_version"],
  latestVersion: ["text", "latest_version"],
  fileName: ["text", "file_name"],
  sizeBytes: ["number", "file_size_bytes"],
  sha256: ["text", "sha256"],
  updateMode: ["text", "update_mode"],
  changelog: (o) => {
    const changelog = asObject(o.target_changelog);
    return Object.keys(changelog).length ? changelog : null;
  },
} as const satisfies FieldTable;

export const readUpdateOffer = (value: unknown): UpdateOffer => readRecord(value, UPDATE_OFFER);

/// A changelog entry as lines of text in the interface language: its title, then its items.
export function changelogLines(entry: Obj | null, chinese: boolean): string[] {
  if (!entry) return [];
  const title = asText(chinese ? entry.title_zh : entry.title_en);
  return [title, ...asTexts(chinese ? entry.items_zh : entry.items_en)].filter((line) => line !== "");
}

/// A version as compared: trimmed, without a leading "v" or "V".
export const bareVersion = (version: string | null | undefined): string => (version ?? "").trim().replace(/^[vV]/, "");

/// The changelog entry of `version` in the answer of `fetch_app_changelogs`.
export function changelogFor(changelogs: unknown, version: string): Obj | null {
  const wanted = bareVersion(version);
  return (
    asArray(changelogs)
      .map(asObject)
      .find((e) => bareVersion(asText(e.version)) === wanted) ?? null
  );
}

/// What `download_and_install_app_update` answered, as the dialog acts on it.
export type InstallOutcome =
  | { kind: "ui_hot"; version: string }
  | { kind: "core_restarting"; version: string }
  /// `open`: an address the native side was asked to open and has not yet opened.
  | { kind: "launched"; detail: string; open: string | null };

export function readInstallResult(value: unknown): InstallOutcome {
  const result = asText(value);
  if (result.startsWith("ui_hot_applied:")) return { kind: "ui_hot", version: result.slice(15) };
  if (result.startsWith("core_restarting:")) return { kind: "core_restarting", version: result.slice(16) };
  const m = /^(external_opened|external|installer_silent):/.exec(result);
  const detail = m ? result.slice(m[0].length) : result;
  return { kind: "launched", detail, open: m?.[1] === "external" && detail.trim() ? detail.trim() : null };
}
