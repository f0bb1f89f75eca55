// The account side of a window: the account and its devices, sign-in and sign-out, the
// single sign-on and QR flows, self-hosted relays, the private cloud, the expiry of a
// temporary session and the automatic connection of the account's hosted virtual phones.
// Commands, the clock and the connect flow are injected: it all runs in node's tests.
//
// Secrets stay on the native side: a password goes out once with its command and the
// screens drop it from their state when the command returns; relays and the private cloud
// come back saying only whether they have a key.
import type { Clock } from "../../live/clock";
import {
  isQrLoginCode,
  keepSameNodes,
  mergeDevices,
  readAccount,
  readMeshNodes,
  readPrivateCloud,
  readScannedDesktop,
  readSelfHostedRelays,
  readUpdateOffer,
  SIGNED_OUT,
  type AccountView,
  type MeshNode,
  type TrustMode,
} from "../../native/cloud";
import type { ConnectFlow, Invoke } from "./connectFlow";
import { isBlockingRefusal } from "./connectPolicy";
import type { AppStore } from "./store";
import { readConnectedHosts, type Destination } from "./types";
import { hostedPhonesToConnect } from "./hostedPhones";
import { readQrLink } from "./qrLink";
import { SignInPoll, type SignInKind } from "./signInPoll";
import { TempIdleWatch } from "./tempIdle";

export const DEVICES_FIRST_MS = 120;
export const DEVICES_PERIOD_MS = 5_000;

export interface AccountFlowDeps {
  call: Invoke;
  store: AppStore;
  flow: ConnectFlow;
  clock: Clock;
  wallNow(): number;
  readHostStatus(): Promise<void>;
}

/// Signed in with a cloud to ask, or a private cloud configured: the device lists refresh.
export const devicesRefreshWanted = (account: AccountView | null, privateCloudEnabled: boolean): boolean =>
  (account?.signedIn === true && account.cloudUrl !== null) || privateCloudEnabled;

export class AccountFlow {
  readonly signIn: SignInPoll;
  #idle: TempIdleWatch;
  /// Counts the user's changes of the account and the private cloud: a refresh that began
  /// before one drops what it read, which the change has made stale.
  #changes = 0;

  constructor(private readonly deps: AccountFlowDeps) {
    this.#idle = new TempIdleWatch(deps.clock.now());
    this.signIn = new SignInPoll({
      clock: deps.clock,
      wallNow: deps.wallNow,
      poll: (kind, id) =>
        kind === "sso" ? deps.call("poll_control_app_sso_login", { ticketId: id }) : deps.call("poll_desktop_qr_login", { qrId: id }),
      onChange: (wait) => {
        this.#store.set({ signInWait: wait });
        if (wait.outcome === "signed-in" && wait.account) void this.#signedIn(wait.account);
      },
    });
  }

  get #store() {
    return this.deps.store;
  }

  #setAccount(account: AccountView): void {
    this.#store.set({ account });
  }

  /// Everything the account's devices showed goes with the account.
  #clearDevices(): void {
    this.#changes++;
    this.#store.set({ meshNodes: [], privateCloudPeers: [], scannedDesktop: null });
  }

  /// The account at window start: a signed-out account with a cloud URL asks its cloud first.
  async readAccountAtStart(): Promise<void> {
    let account = readAccount(await this.deps.call("get_account_session"));
    if (!account.signedIn && account.cloudUrl) {
      await this.deps.call("refresh_cloud_session").catch(() => {});
      account = readAccount(await this.deps.call("get_account_session"));
    }
    this.#setAccount(account);
  }

  /// What a window shows of the account when it starts: the private cloud with its peers,
  /// the account (then `withAccount`), the relays; each read stands alone.
  async readAtStart(withAccount: () => Promise<void> = async () => {}): Promise<void> {
    await this.readPrivateCloud().catch(() => {});
    if (this.#store.state.privateCloud?.enabled) {
      await this.deps
        .call("list_private_cloud_peers")
        .then((v) => this.#store.set({ privateCloudPeers: readMeshNodes(v) }))
        .catch(() => {});
    }
    await this.readAccountAtStart().catch(() => {});
    await withAccount();
    await this.readRelays().catch(() => {});
  }

  async readPrivateCloud(): Promise<void> {
    this.#store.set({ privateCloud: readPrivateCloud(await this.deps.call("get_private_cloud_config")) });
  }

  async readRelays(): Promise<void> {
    this.#store.set({ selfHostedRelays: readSelfHostedRelays(await this.deps.call("list_self_hosted_relays")) });
  }

  /// The account and the private cloud's status, each read standing alone; what a read that
  /// began before the user changed either brings is dropped. False when it was dropped.
  async refreshAccountAndPrivateCloud(): Promise<boolean> {
    const call = this.deps.call;
    const began = this.#changes;
    const [account, privateCloud] = await Promise.allSettled([call("get_account_session"), call("get_private_cloud_config")]);
    if (began !== this.#changes) return false;
    if (account.status === "fulfilled") this.#setAccount(readAccount(account.value));
    if (privateCloud.status === "fulfilled") this.#store.set({ privateCloud: readPrivateCloud(privateCloud.value) });
    return true;
  }

  /// The account's devices and the private cloud's peers; each read stands alone. Hosted
  /// virtual phones of the directory are connected afterwards.
  async refreshDevices(): Promise<void> {
    const call = this.deps.call;
    const began = this.#changes;
    if (!(await this.refreshAccountAndPrivateCloud())) return;
    const s = this.#store.state;
    const signedIn = s.account?.signedIn === true && s.account.cloudUrl !== null;
    const [nodes, peers] = await Promise.allSettled([
      signedIn ? call("list_cloud_mesh_nodes") : Promise.resolve([]),
      s.privateCloud?.enabled ? call("list_private_cloud_peers") : Promise.resolve([]),
    ]);
    if (began !== this.#changes) return;
    // An unchanged list keeps its array: the rows drawn from it are not drawn again.
    if (nodes.status === "fulfilled") {
      this.#store.set({ meshNodes: keepSameNodes(this.#store.state.meshNodes, readMeshNodes(nodes.value)) });
    }
    if (peers.status === "fulfilled") {
      this.#store.set({ privateCloudPeers: keepSameNodes(this.#store.state.privateCloudPeers, readMeshNodes(peers.value)) });
    }
    // Not awaited: a phone slow to answer does not hold the next refresh of the list.
    void this.autoConnectHostedPhones();
  }

  /// The devices list as shown: account devices first, then peers that are not among them.
  devices(): MeshNode[] {
    const s = this.#store.state;
    return mergeDevices(s.meshNodes, s.privateCloudPeers);
  }

  async autoConnectHostedPhones(): Promise<void> {
    const s = this.#store.state;
    // Only the main window connects them; the settings window holds no connections.
    if (s.view.view !== "main") return;
    if (!s.account?.signedIn && !s.privateCloud?.enabled) return;
    const flow = this.deps.flow;
    const phones = hostedPhonesToConnect(s.meshNodes, {
      selfDeviceId: s.account?.deviceId ?? "",
      connected: new Set(s.hosts.filter((h) => h.connected).map((h) => h.hostId)),
      blocked: flow.blocked,
      inFlight: flow.inFlight,
    });
    await Promise.all(
      phones.map(async (node) => {
        flow.inFlight.add(node.deviceId);
        try {
          await this.deps.call("smart_connect_mesh_node", { node: node.raw, securityPin: null });
          await flow.refreshHosts().catch(() => {});
        } catch (error) {
          if (isBlockingRefusal(error)) flow.blocked.add(node.deviceId);
        } finally {
          flow.inFlight.delete(node.deviceId);
        }
      }),
    );
  }

  /// The user connects one of the account's devices.
  async connectDevice(node: MeshNode, pin: string | null, destination: Destination, relay: { selfHostedRelayId?: string | null; preferredOfficialNodeId?: string | null } = {}): Promise<boolean> {
    const store = this.#store;
    const flow = this.deps.flow;
    const linux = /linux/i.test(node.osPlatform);
    if (store.state.isPhone && destination === "window" && !linux) store.showSection("stage");
    store.set({ connecting: node.displayName });
    try {
      const answer = await this.deps.call("smart_connect_mesh_node", {
        node: node.raw,
        securityPin: pin,
        selfHostedRelayId: relay.selfHostedRelayId ?? null,
        preferredOfficialNodeId: relay.preferredOfficialNodeId ?? null,
      });
      store.set({ connecting: null });
      const hostId = readConnectedHosts([answer])[0]?.hostId ?? node.deviceId;
      await flow.refreshHosts().catch(() => {});
      await flow.openHost(hostId, destination);
      return true;
    } catch (error) {
      store.set({ connecting: null });
      if (store.state.isPhone) store.showSection("devices");
      store.toastError(error);
      return false;
    }
  }

  /// Password sign-in (or registration with `mode` "register"). The caller drops the
  /// password from its state when this returns, whatever the answer.
  async signInWithPassword(input: { email: string; password: string; displayName?: string; cloudUrl?: string; mode?: "login" | "register" }): Promise<boolean> {
    try {
      const account = readAccount(
        await this.deps.call("sign_in_avantis_account", {
          email: input.email.trim(),
          password: input.password,
          displayName: input.displayName ?? null,
          mode: input.mode ?? "login",
          cloudUrl: input.cloudUrl ?? null,
        }),
      );
      await this.#signedIn(account);
      return account.signedIn;
    } catch (error) {
      this.#store.toastError(error);
      return false;
    }
  }

  async #signedIn(account: AccountView): Promise<void> {
    this.#changes++;
    this.#setAccount(account);
    this.#idle = new TempIdleWatch(this.deps.clock.now());
    await this.refreshDevices().catch(() => {});
  }

  async signOut(): Promise<void> {
    try {
      this.#setAccount(readAccount(await this.deps.call("sign_out_account")));
      this.#clearDevices();
    } catch (error) {
      this.#store.toastError(error);
    }
  }

  /// Starts single sign-on (its page opens in the system browser) or the desktop QR code.
  async startSignIn(kind: SignInKind, options: { providerHint?: string | null; cloudUrl?: string | null } = {}): Promise<void> {
    try {
      const started =
        kind === "sso"
          ? await this.deps.call("start_control_app_sso_login", { providerHint: options.providerHint ?? null, cloudUrl: options.cloudUrl ?? null })
          : await this.deps.call("start_desktop_qr_login", { cloudUrl: options.cloudUrl ?? null });
      this.signIn.begin(kind, started);
    } catch (error) {
      this.#store.toastError(error);
    }
  }

  /// The user closes the waiting flow.
  async cancelSignIn(): Promise<void> {
    const wait = this.signIn.wait;
    this.signIn.stop();
    this.#store.set({ signInWait: null });
    if (wait?.kind === "sso" && wait.outcome === "waiting") await this.deps.call("cancel_control_app_sso_login").catch(() => {});
  }

  /// A scanned text (camera, launch link or typed): a desktop's sign-in code is announced to
  /// the desktop and shown for the user to confirm; nothing is confirmed here.
  async scanned(code: string): Promise<void> {
    const store = this.#store;
    if (!isQrLoginCode(code)) {
      store.toastKey("account.notASignInCode");
      return;
    }
    if (!store.state.account?.signedIn) {
      store.toastKey("tavo.qrSignInPhoneFirst");
      return;
    }
    try {
      store.set({ scannedDesktop: readScannedDesktop(await this.deps.call("scan_qr_login_uri", { qrUri: code.trim() })) });
    } catch (error) {
      store.toastError(error);
    }
  }

  /// The user confirmed the scanned desktop with the trust mode and idle minutes chosen.
  async confirmScanned(trustMode: TrustMode, idleTimeoutMins: number): Promise<boolean> {
    const store = this.#store;
    const scanned = store.state.scannedDesktop;
    if (!scanned) return false;
    try {
      await this.deps.call("confirm_qr_login_uri", { qrUri: scanned.qrUri, trustMode, idleTimeoutMins });
      store.set({ scannedDesktop: null });
      store.toastKey("account.qrConfirmedToast", { name: scanned.desktopName });
      return true;
    } catch (error) {
      store.toastError(error);
      return false;
    }
  }

  declineScanned(): void {
    this.#store.set({ scannedDesktop: null });
  }

  /// A computer's sign-in link the program was opened with (collected at start or
  /// announced): the settings' code reader opens with it filled in. Nothing is read or
  /// confirmed until the user does it there.
  qrLinkOpened(value: unknown): void {
    const link = readQrLink(value);
    if (!link) return;
    this.#store.set({ qrLoginLink: link, scannedDesktop: null });
    this.#store.showSettings("account");
  }

  /// One temporary-session idle check (larger layout, main window).
  async tempIdleRound(): Promise<void> {
    const s = this.#store.state;
    const account = s.account;
    if (!account?.signedIn || account.trustMode !== "temporary") return;
    const input = s.hostStatus?.input_events_received;
    const expire = this.#idle.check(
      this.deps.clock.now(),
      { hostsConnected: s.hosts.some((h) => h.connected), inputEvents: typeof input === "number" ? input : null },
      account.tempIdleTimeoutMins,
    );
    if (!expire) return;
    this.#setAccount(readAccount(await this.deps.call("expire_temporary_session")));
    this.#clearDevices();
    this.#store.select(null);
    await this.deps.readHostStatus().catch(() => {});
    this.#store.toastKey("tavo.tempDeviceExpiredToast");
  }

  /// "account-profile-updated".
  profileUpdated(account: AccountView | null): void {
    if (account) this.#setAccount(account);
  }

  /// "account-remotely-signed-out".
  async remotelySignedOut(by: string | null): Promise<void> {
    this.signIn.stop();
    this.#clearDevices();
    this.#store.set({ signInWait: null, account: this.#store.state.account ? { ...SIGNED_OUT, deviceId: this.#store.state.account.deviceId } : null });
    this.#store.toastKey(by === "local_user" ? "proHome.signedOutToast" : "tavo.remoteSignedOutToast");
    await Promise.allSettled([
      this.deps.call("get_account_session").then((v) => this.#setAccount(readAccount(v))),
      this.deps.readHostStatus(),
    ]);
  }

  /// Relays: the native side checks the address (plain "ws://" only on this device) and
  /// the key; its refusal is shown as it comes.
  async addRelay(input: { name: string; wsUrl: string; accessToken: string; serverPubkeyHex: string }): Promise<boolean> {
    try {
      await this.deps.call("add_self_hosted_relay", {
        name: input.name.trim(),
        wsUrl: input.wsUrl.trim(),
        accessToken: input.accessToken,
        serverPubkeyHex: input.serverPubkeyHex.trim() || null,
      });
      await this.readRelays().catch(() => {});
      return true;
    } catch (error) {
      this.#store.toastError(error);
      return false;
    }
  }

  async removeRelay(id: string): Promise<void> {
    try {
      await this.deps.call("remove_self_hosted_relay", { id });
    } catch (error) {
      this.#store.toastError(error);
    }
    await this.readRelays().catch(() => {});
  }

  async setPrivateCloud(nodeAddr: string, accessKey: string): Promise<boolean> {
    try {
      const privateCloud = readPrivateCloud(await this.deps.call("set_private_cloud_config", { nodeAddr: nodeAddr.trim(), accessKey }));
      this.#changes++;
      this.#store.set({ privateCloud });
      await this.refreshDevices().catch(() => {});
      return true;
    } catch (error) {
      this.#store.toastError(error);
      return false;
    }
  }

  async clearPrivateCloud(): Promise<void> {
    try {
      const privateCloud = readPrivateCloud(await this.deps.call("clear_private_cloud_config"));
      this.#changes++;
      this.#store.set({ privateCloud, privateCloudPeers: [] });
    } catch (error) {
      this.#store.toastError(error);
      // What the refused clear left in force.
      await this.readPrivateCloud().catch(() => {});
    }
  }

  /// Whether the main window offers an update (`check_app_update` at start).
  async checkUpdate(): Promise<void> {
    const offer = readUpdateOffer(await this.deps.call("check_app_update"));
    if (offer.hasUpdate) this.#store.set({ updateOffer: offer });
  }
}
