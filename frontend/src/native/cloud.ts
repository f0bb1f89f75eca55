// What the page reads out of the answers of the account, sign-in, mesh, relay, private
// cloud and update commands. The answers carry texts from the cloud and from other
// devices (names, error texts): the readers keep only values of the expected type, and
// texts stay texts. No answer carries a secret: the account view has no token and a
// relay only says whether it has a key.

import { asObject, list, num, text, textOrNull, texts, type Obj } from "./values";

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

export function readAccount(value: unknown): AccountView {
  const o = asObject(value);
  const idle = o.temp_idle_timeout_mins;
  return {
    signedIn: o.signed_in === true,
    email: textOrNull(o.email),
    displayName: textOrNull(o.display_name),
    avatar: textOrNull(o.avatar),
    cloudUrl: textOrNull(typeof o.cloud_url === "string" ? o.cloud_url.trim() : null),
    deviceId: text(o.device_id),
    cloudOnline: o.cloud_online === true,
    cloudError: textOrNull(o.cloud_error),
    trustMode: trustMode(o.trust_mode),
    tempIdleTimeoutMins: typeof idle === "number" && Number.isFinite(idle) ? idle : 30,
  };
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

export function readSignInChallenge(value: unknown): SignInChallenge {
  const o = asObject(value);
  return {
    id: text(o.ticket_id) || text(o.qr_id),
    status: text(o.status),
    expiresAtMs: num(o.expires_at_ms),
    verificationCode: text(o.verification_code),
    authorizeUrl: text(o.authorize_url),
    qrUri: text(o.qr_uri),
    qrPicture: text(o.qr_svg).startsWith("<svg ") ? text(o.qr_svg) : null,
    who: textOrNull(o.approved_name) ?? textOrNull(o.approved_email) ?? textOrNull(o.scanner_name) ?? textOrNull(o.scanner_email),
    trustMode: trustMode(o.trust_mode),
    idleTimeoutMins: num(o.idle_timeout_mins),
    session: o.session && typeof o.session === "object" ? readAccount(o.session) : null,
  };
}

/// A desktop's code as the phone scanned it (`scan_qr_login_uri`).
export interface ScannedDesktop {
  qrUri: string;
  desktopName: string;
  osPlatform: string;
  cloudUrl: string;
  /// The code names a cloud other than the account's: that cloud was not told.
  otherCloud: boolean;
}

export function readScannedDesktop(value: unknown): ScannedDesktop {
  const o = asObject(value);
  return {
    qrUri: text(o.qr_uri),
    desktopName: text(o.desktop_name),
    osPlatform: text(o.os_platform),
    cloudUrl: text(o.cloud_url),
    otherCloud: o.cloud_skipped === true,
  };
}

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

export function readMeshNodes(value: unknown): MeshNode[] {
  const nodes: MeshNode[] = [];
  for (const entry of list(value)) {
    const o = asObject(entry);
    const deviceId = text(o.device_id);
    if (!deviceId) continue;
    nodes.push({
      deviceId,
      displayName: text(o.display_name) || deviceId,
      osPlatform: text(o.os_platform),
      nodeKind: text(o.node_kind),
      online: o.online === true,
      trpPort: num(o.trp_port),
      requiresPin: o.requires_pin === true,
      lanAddrs: texts(o.lan_addrs),
      raw: o,
    });
  }
  return nodes;
}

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

export function readSelfHostedRelays(value: unknown): SelfHostedRelay[] {
  return list(value)
    .map(asObject)
    .filter((o) => text(o.id) !== "")
    .map((o) => ({
      id: text(o.id),
      name: text(o.name) || text(o.ws_url),
      wsUrl: text(o.ws_url),
      hasKey: o.has_key === true,
      serverPubkeyHex: textOrNull(o.server_pubkey_hex),
    }));
}

export interface PrivateCloudStatus {
  enabled: boolean;
  wsUrl: string;
  hasKey: boolean;
  peerCode: string;
  deviceId: string;
}

export function readPrivateCloud(value: unknown): PrivateCloudStatus {
  const o = asObject(value);
  return {
    enabled: o.enabled === true,
    wsUrl: text(o.ws_url),
    hasKey: o.has_key === true,
    peerCode: text(o.peer_code),
    deviceId: text(o.device_id),
  };
}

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

export function readUpdateOffer(value: unknown): UpdateOffer {
  const o = asObject(value);
  const changelog = asObject(o.target_changelog);
  return {
    hasUpdate: o.has_update === true,
    currentVersion: text(o.current_version),
    latestVersion: text(o.latest_version),
    fileName: text(o.file_name),
    sizeBytes: num(o.file_size_bytes),
    sha256: text(o.sha256),
    updateMode: text(o.update_mode),
    changelog: Object.keys(changelog).length ? changelog : null,
  };
}

/// A changelog entry as lines of text in the interface language: its title, then its items.
export function changelogLines(entry: Obj | null, chinese: boolean): string[] {
  if (!entry) return [];
  const title = text(chinese ? entry.title_zh : entry.title_en);
  return [title, ...texts(chinese ? entry.items_zh : entry.items_en)].filter((line) => line !== "");
}

/// A version as compared: trimmed, without a leading "v" or "V".
export const bareVersion = (version: string | null | undefined): string => (version ?? "").trim().replace(/^[vV]/, "");

/// The changelog entry of `version` in the answer of `fetch_app_changelogs`.
export function changelogFor(changelogs: unknown, version: string): Obj | null {
  const wanted = bareVersion(version);
  return (
    list(changelogs)
      .map(asObject)
      .find((e) => bareVersion(text(e.version)) === wanted) ?? null
  );
}

/// What `download_and_install_app_update` answered, as the dialog acts on it.
export type InstallOutcome =
  | { kind: "ui_hot"; version: string }
  | { kind: "core_restarting"; version: string }
  /// `open`: an address the native side was asked to open and has not yet opened.
  | { kind: "launched"; detail: string; open: string | null };

export function readInstallResult(value: unknown): InstallOutcome {
  const result = text(value);
  if (result.startsWith("ui_hot_applied:")) return { kind: "ui_hot", version: result.slice(15) };
  if (result.startsWith("core_restarting:")) return { kind: "core_restarting", version: result.slice(16) };
  const m = /^(external_opened|external|installer_silent):/.exec(result);
  const detail = m ? result.slice(m[0].length) : result;
  return { kind: "launched", detail, open: m?.[1] === "external" && detail.trim() ? detail.trim() : null };
}
