// A window's life with the native side: what it reads when it opens, what it refreshes and
// how often, and the events it answers. The main window reads everything built on this
// edition; a standalone or "vm" window holds one host and target and re-reads only the
// connected hosts, the account and the key-map presets. Commands, events and the clock are
// injected, so a whole window's schedule runs in node's tests.
import { isLanguage } from "../../i18n/catalog";
import { readAccount, readMeshNodes } from "../../native/cloud";
import type { EventName, EventPayload } from "../../native/events";
import { AccountFlow, DEVICES_FIRST_MS, DEVICES_PERIOD_MS, devicesRefreshWanted } from "./accountFlow";
import { TEMP_IDLE_CHECK_MS } from "./tempIdle";
import { ConnectFlow, type Invoke } from "./connectFlow";
import { McpControls } from "./mcpControl";
import { readLanHosts } from "./records";
import {
  HOST_STATUS_MS,
  LAN_SCAN_MS,
  Scheduler,
  connectedHostsPeriod,
  lanScanPeriod,
  mcpStatesPeriod,
  reconnectPeriod,
  type Clock,
} from "./schedule";
import type { AppStore } from "./store";
import { asArray, asText, objectOrNull } from "../../native/values";

export type Listen = <E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) => Promise<() => void>;

export interface SessionDeps {
  call: Invoke;
  listen: Listen;
  clock: Clock;
  pageVisible(): boolean;
  saveLanguage(language: string): void;
  /// Wall-clock milliseconds since 1970, which sign-in expiries are counted against (the
  /// clock's own time is the page's monotonic time, which starts near 0).
  wallNow(): number;
}


export class WindowSession {
  readonly flow: ConnectFlow;
  readonly account: AccountFlow;
  readonly scheduler: Scheduler;
  readonly mcp: McpControls;
  #scan: Promise<void> | null = null;
  #stops: (() => void)[] = [];
  #stopped = false;

  constructor(
    private readonly store: AppStore,
    private readonly deps: SessionDeps,
  ) {
    this.flow = new ConnectFlow({ call: deps.call, store, now: () => deps.clock.now(), scan: (ms) => this.scanLan(ms) });
    this.account = new AccountFlow({
      call: deps.call,
      store,
      flow: this.flow,
      clock: deps.clock,
      wallNow: () => deps.wallNow(),
      readHostStatus: () => this.readHostStatus(),
    });
    this.mcp = new McpControls(deps.call, store);
    const main = this.isMain;
    let devicesRuns = 0;
    this.scheduler = new Scheduler(
      [
        {
          name: "hosts",
          period: () => connectedHostsPeriod(store.state.hosts, this.flow.records.size > 0, !main),
          run: () => this.flow.refreshHosts(),
        },
        { name: "host-status", period: () => (main ? HOST_STATUS_MS : null), run: () => this.readHostStatus() },
        {
          name: "lan",
          period: () => (main ? lanScanPeriod(store.state.section === "devices", deps.pageVisible()) : null),
          run: () => this.scanLan(LAN_SCAN_MS),
          runOnWake: true,
        },
        {
          name: "reconnect",
          period: () => reconnectPeriod(main, this.flow.records.size),
          run: () => this.flow.reconnectRound((hostId) => this.#pictureShown(hostId)),
        },
        {
          name: "account-devices",
          period: () => {
            if (!main || !devicesRefreshWanted(store.state.account, store.state.privateCloud?.enabled === true)) {
              devicesRuns = 0;
              return null;
            }
            return devicesRuns === 0 ? DEVICES_FIRST_MS : DEVICES_PERIOD_MS;
          },
          run: () => (devicesRuns++, this.account.refreshDevices()),
        },
        {
          name: "temp-idle",
          period: () =>
            main && !store.state.isPhone && store.state.account?.signedIn && store.state.account.trustMode === "temporary"
              ? TEMP_IDLE_CHECK_MS
              : null,
          run: () => this.account.tempIdleRound(),
        },
        { name: "mcp-states", period: () => mcpStatesPeriod(main, store.state.isPhone), run: () => this.mcp.refresh() },
      ],
      deps.clock,
    );
  }

  get isMain(): boolean {
    const view = this.store.state.view.view;
    return view !== "vm" && view !== "standalone";
  }

  /// A reconnected host whose picture is on the stage needs no further attempt.
  #pictureShown(hostId: string): boolean {
    const s = this.store.state;
    return s.section === "stage" && s.selection.hostId === hostId && this.store.host(hostId)?.connected === true;
  }

  /// One LAN scan at a time: a second request joins the running one.
  scanLan(timeoutMs: number): Promise<void> {
    if (this.#scan) return this.#scan;
    this.store.set({ lanScanning: true });
    this.#scan = (async () => {
      try {
        const lan = readLanHosts(await this.deps.call("scan_lan_hosts", { timeoutMs }));
        this.store.set({ lan, lanScanned: true });
      } finally {
        this.#scan = null;
        this.store.set({ lanScanning: false });
      }
    })();
    return this.#scan;
  }

  async readHostStatus(): Promise<void> {
    this.store.set({ hostStatus: objectOrNull(await this.deps.call("get_agent_host_status")) });
  }

  /// Listens, reads what the window needs, then keeps it fresh.
  async start(): Promise<void> {
    await this.#listen();
    if (this.#stopped) return;
    const unsubscribe = this.store.subscribe(() => this.scheduler.poke());
    this.#stops.push(unsubscribe);
    if (this.isMain) await this.#startMain();
    else await this.#startSessionWindow();
    if (!this.#stopped) this.scheduler.start();
  }

  stop(): void {
    this.#stopped = true;
    this.scheduler.stop();
    this.account.signIn.stop();
    for (const stop of this.#stops.splice(0)) stop();
  }

  /// The page became visible or hidden: the LAN scan follows it.
  visibilityChanged(): void {
    this.scheduler.poke();
  }

  /// Each read on its own: a failure leaves its value as it was.
  async #read(name: Parameters<Invoke>[0], apply: (value: unknown) => void): Promise<void> {
    try {
      apply(await this.deps.call(name));
    } catch {
      // Read again at the next refresh or window start.
    }
  }

  async #startMain(): Promise<void> {
    const store = this.store;
    await this.flow.refreshHosts().catch(() => {});
    await this.#read("get_build_flavor_info", (v) => store.set({ buildFlavor: objectOrNull(v) }));
    await this.#read("get_remote_frame_ws_port", (v) => store.set({ framePort: typeof v === "number" ? v : null }));
    await this.readHostStatus().catch(() => {});
    const account = this.account;
    await account.readAtStart(async () => {
      if (!store.state.account?.signedIn || !store.state.account.cloudUrl) return;
      await this.#read("list_cloud_mesh_nodes", (v) => store.set({ meshNodes: readMeshNodes(v) }));
      await this.#read("list_official_relay_nodes", () => {});
    });
    await this.flow.refreshBookmarks().catch(() => {});
    await this.#read("list_builtin_keymap_presets", (v) => store.set({ keymapPresets: asArray(v) }));
    await this.scheduler.runNow("lan");
    await this.#read("take_pending_package_paths", (v) => {
      const paths = asArray(v).map((p) => asText(p)).filter((p) => p !== "");
      if (paths.length > 0) store.set({ pendingPackagePaths: paths });
    });
    await this.#read("take_pending_launch_uri", (v) => {
      const o = objectOrNull(v);
      if (!o) return;
      this.flow.offerLaunch({
        host: asText(o.host) || null,
        target: asText(o.target) || null,
        packageName: asText(o.package_name) || null,
        orientation: asText(o.orientation) || null,
        standalone: typeof o.standalone === "boolean" ? o.standalone : null,
        title: asText(o.title) || null,
        addr: asText(o.addr) || null,
      });
    });
    await this.#read("take_pending_qr_login_uri", (v) => account.qrLinkOpened(v));
    await account.checkUpdate().catch(() => {});
  }

  async #startSessionWindow(): Promise<void> {
    const store = this.store;
    await this.flow.refreshHosts().catch(() => {});
    await this.#read("get_account_session", (v) => store.set({ account: readAccount(v) }));
    await this.#read("list_builtin_keymap_presets", (v) => store.set({ keymapPresets: asArray(v) }));
    const view = store.state.view;
    if (view.view === "standalone") {
      const l = view.launch;
      // A link opens a session only once the user confirmed it, even in its own window.
      this.flow.offerLaunch({
        host: l.host,
        target: l.target,
        packageName: l.pkg,
        orientation: l.orientation,
        standalone: l.standalone,
        title: l.title,
        addr: l.addr,
      });
    }
  }

  /// A host ended the session or our user did: no reconnection, and a "vm" window of that
  /// host closes.
  #hostGone(hostId: string): void {
    this.flow.hostRefused(hostId);
    const view = this.store.state.view;
    if (view.view === "vm" && view.hostId === hostId)
      void this.deps.call("close_current_remote_window", { hostId, disconnectHost: false }).catch(() => {});
  }

  async #listen(): Promise<void> {
    const store = this.store;
    const flow = this.flow;
    const main = this.isMain;
    const on = async <E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) => {
      try {
        const stop = await this.deps.listen(event, handler);
        if (this.#stopped) stop();
        else this.#stops.push(stop);
      } catch {
        // Without the bridge the window still shows; nothing would arrive anyway.
      }
    };
    await Promise.all([
      on("remote-auth-pending", (p) => flow.authPending(p)),
      on("remote-host-transport-dropped", ({ hostId }) => {
        if (!hostId) return;
        if (main) flow.hostDropped(hostId);
        else void flow.refreshHosts().catch(() => {});
      }),
      on("remote-host-kicked-by-peer", ({ hostId }) => {
        if (hostId) this.#hostGone(hostId);
        if (main) {
          store.showSection("devices");
          store.toastKey("tavo.kickedByHostToast");
        }
      }),
      on("remote-host-manually-disconnected", ({ hostId }) => hostId && this.#hostGone(hostId)),
      on("account-profile-updated", (account) => this.account.profileUpdated(account)),
      on("account-remotely-signed-out", ({ by }) => void this.account.remotelySignedOut(by)),
      on("tavo-ui-preferences-updated", ({ language }) => {
        if (!isLanguage(language)) return;
        this.deps.saveLanguage(language);
        store.set({ language });
      }),
      ...(main
        ? [
            on("navigate-main-section", (section) => section && store.showSection(section)),
            on("remote-launch-uri", (launch) => flow.offerLaunch(launch)),
            on("remote-qr-login-uri", (link) => this.account.qrLinkOpened(link)),
          ]
        : []),
    ]);
  }
}
