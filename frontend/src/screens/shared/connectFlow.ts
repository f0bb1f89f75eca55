// Connecting to hosts: connections the user starts (numbered, so a late answer never
// wins over a newer connection), opening a connected host, the PIN prompt, the launch-link
// confirmation and the automatic reconnection of hosts that dropped. Commands, the clock
// and the LAN scan are injected: the whole flow runs in node's tests.
import type { CommandInput } from "../../native/args";
import type { CommandName } from "../../native/commandTable";
import type { AuthPending, LaunchRecord } from "../../native/events";
import { errorText } from "../../native/errors";
import { readBookmarks, type SavedBookmark } from "./records";
import type { AppStore } from "./store";
import { chooseTarget, readConnectedHosts, type ConnectedHost, type Destination } from "./types";
import {
  RECONNECT_SCAN_MS,
  RELAY_SESSION_EXPIRED,
  asksForPin,
  errorString,
  isCooldown,
  reconnectFailure,
  reconnectStep,
  isRelayAddress,
  type ReconnectRecord,
} from "./connectPolicy";

export type Invoke = <N extends CommandName>(name: N, input?: CommandInput<N>) => Promise<unknown>;

export interface FlowDeps {
  call: Invoke;
  store: AppStore;
  now(): number;
  /// One LAN scan of `timeoutMs` (shared with the periodic scan: one at a time).
  scan(timeoutMs: number): Promise<void>;
}

const HARMONY_MOBILE = "harmony_os_mobile";
const LINUX_SERVER = "linux_server";

const nodeKind = (capabilities: Record<string, unknown>) =>
  typeof capabilities.node_kind === "string" ? capabilities.node_kind : "";

export class ConnectFlow {
  #seq = 0;
  /// PINs that worked, by the address they were typed for; never stored on disk.
  #pins = new Map<string, string>();
  /// The address the user typed for each host it connected.
  #typed = new Map<string, string>();
  /// The address each host was last listed with: a drop may be reported after the host
  /// has left the list.
  #listed = new Map<string, string>();
  readonly records = new Map<string, ReconnectRecord>();
  readonly blocked = new Set<string>();
  readonly inFlight = new Set<string>();

  constructor(private readonly deps: FlowDeps) {}

  get #store() {
    return this.deps.store;
  }

  async refreshHosts(): Promise<void> {
    const hosts = readConnectedHosts(await this.deps.call("list_connected_hosts"));
    for (const h of hosts) if (h.addr) this.#listed.set(h.hostId, h.addr);
    this.#store.set({ hosts });
  }

  async refreshBookmarks(): Promise<void> {
    this.#store.set({ bookmarks: readBookmarks(await this.deps.call("list_saved_bookmarks")) });
  }

  /// Removes a saved host (with its saved PIN and the host key trusted for it); the list
  /// shown is the one the program answers with.
  async removeBookmark(bookmark: SavedBookmark): Promise<void> {
    try {
      const remaining = await this.deps.call("remove_saved_bookmark", { hostId: bookmark.hostId || null, addr: bookmark.addr });
      this.#store.set({ bookmarks: readBookmarks(remaining) });
    } catch (error) {
      this.#store.toastError(error);
      await this.refreshBookmarks().catch(() => {});
    }
  }

  /// Forgets a host's block and reconnect record: the user connected it again.
  forget(hostId: string): void {
    this.blocked.delete(hostId);
    this.records.delete(hostId);
    this.#publishRecords();
  }

  #publishRecords(): void {
    this.#store.set({ reconnecting: [...this.records.keys()] });
  }

  /// Keeps what a connect answered until the next `list_connected_hosts`.
  #remember(host: ConnectedHost): void {
    this.#store.set((s) => ({ hosts: [...s.hosts.filter((h) => h.hostId !== host.hostId), host] }));
  }

  async openHost(hostId: string, destination: Destination, targetId?: string | null): Promise<void> {
    const store = this.#store;
    this.forget(hostId);
    const known = store.host(hostId);
    const target = known ? chooseTarget(known, targetId) : null;
    if (destination !== "wall") store.select(hostId, target?.id ?? null);
    await this.refreshHosts().catch(() => {});
    if (!target) return;
    const kind = nodeKind(target.capabilities);
    if (kind === HARMONY_MOBILE) store.toastKey("tavo.harmonyMobileAssistHint");
    if (destination === "terminal" || (destination === "window" && (kind === LINUX_SERVER || target.width === 0))) {
      store.showSection("terminal");
    } else if (destination === "window") {
      if (!store.state.isPhone) {
        // The target has no window of its own on this platform: the page shows it.
        await this.deps
          .call("open_vm_remote_window", {
            hostId,
            targetId: target.id,
            title: target.name,
            width: target.width,
            height: target.height,
          })
          .catch(() => {});
      }
      store.showSection("stage");
    } else if (destination === "transfer") {
      store.showSection("transfer");
    }
  }

  /// Connects by address with an optional PIN; only the newest connection opens its host.
  async connectByAddress(addrInput: string, pin: string | null): Promise<void> {
    const addr = addrInput.trim();
    if (!addr) return;
    const seq = ++this.#seq;
    const store = this.#store;
    if (store.state.isPhone) store.showSection("stage");
    store.set({ connecting: addr, pinPrompt: null });
    try {
      const answer = await this.deps.call("connect_remote_host", { addr, securityPin: pin, remember: true });
      const host = readConnectedHosts([answer])[0];
      if (seq !== this.#seq) {
        if (host) await this.deps.call("disconnect_remote_host", { hostId: host.hostId }).catch(() => {});
        return;
      }
      store.set({ connecting: null });
      if (!host) return;
      // A session already open to the host (an agent's) was joined: the host checked no
      // PIN, so the one typed is neither kept for reconnects nor said to have worked.
      const joined = (answer as { joined_live_session?: unknown } | null)?.joined_live_session === true;
      const usedPin = joined ? null : pin?.trim() || null;
      if (usedPin) this.#pins.set(addr, usedPin);
      this.#typed.set(host.hostId, addr);
      this.#remember(host);
      if (joined) store.toastKey("devices.joinedLiveSession", { name: host.hostName });
      await this.openHost(host.hostId, "window");
      await this.refreshBookmarks().catch(() => {});
    } catch (error) {
      if (seq !== this.#seq) return;
      store.set({ connecting: null });
      if (store.state.isPhone) store.showSection("devices");
      const asks = asksForPin(error);
      if (asks || isCooldown(error)) this.#pins.delete(addr);
      if (!asks) {
        store.toastError(error);
        return;
      }
      // The prompt itself says what was wrong with the PIN just sent; a first ask needs
      // no message beyond the prompt's own.
      const sent = pin?.trim() ? errorText(error, store.state.language) : null;
      store.set({ pinPrompt: { kind: "address", addr, error: sent } });
    }
  }

  /// Abandons the connection in progress: its answer, when it comes, is discarded.
  abandon(): void {
    this.#seq++;
    this.#store.set({ connecting: null });
  }

  /// A connect waits for the user's credential on this device.
  authPending(p: AuthPending): void {
    this.#store.set({
      pinPrompt: {
        kind: "pending",
        attemptId: p.attemptId,
        hostId: p.hostId,
        hostName: p.hostName,
        countdownSecs: p.countdownSecs,
        error: null,
      },
    });
  }

  /// Confirms the open prompt; true when it closed.
  async submitPin(pin: string, trustDevice: boolean): Promise<boolean> {
    const prompt = this.#store.state.pinPrompt;
    if (!prompt) return true;
    if (prompt.kind === "address") {
      this.#store.set({ pinPrompt: null });
      await this.connectByAddress(prompt.addr, pin);
      return true;
    }
    try {
      await this.deps.call("submit_pending_connect_auth", {
        attemptId: prompt.attemptId,
        hostId: prompt.hostId,
        securityPin: pin.trim(),
        trustDevice,
      });
      if (this.#store.state.pinPrompt === prompt) this.#store.set({ pinPrompt: null });
      return true;
    } catch (error) {
      if (this.#store.state.pinPrompt === prompt)
        this.#store.set({ pinPrompt: { ...prompt, error: errorText(error, this.#store.state.language) } });
      return false;
    }
  }

  /// Closes the prompt; a pending attempt is cancelled on the native side too.
  async cancelPin(): Promise<void> {
    const prompt = this.#store.state.pinPrompt;
    if (!prompt) return;
    this.#store.set({ pinPrompt: null });
    if (prompt.kind !== "pending") return;
    this.abandon();
    this.#store.showSection("devices");
    await this.deps.call("cancel_pending_connect_auth", { attemptId: prompt.attemptId, hostId: prompt.hostId }).catch(() => {});
  }

  /// The launch link waits for the user's confirmation before anything dials.
  offerLaunch(launch: LaunchRecord): void {
    if (launch.host && launch.target && launch.packageName) this.#store.set({ launchPrompt: launch });
  }

  async confirmLaunch(): Promise<void> {
    const launch = this.#store.state.launchPrompt;
    if (!launch?.host || !launch.target || !launch.packageName) return;
    this.#store.set({ launchPrompt: null });
    const seq = ++this.#seq;
    this.#store.set({ connecting: launch.addr ?? launch.host });
    try {
      const answer = await this.deps.call("ensure_remote_app_ready", {
        launch: {
          host: launch.host,
          target: launch.target,
          package_name: launch.packageName,
          orientation: launch.orientation,
          standalone: launch.standalone ?? true,
          title: launch.title,
          addr: launch.addr,
        },
      });
      const host = readConnectedHosts([answer])[0];
      if (seq !== this.#seq) return;
      this.#store.set({ connecting: null });
      if (!host) return;
      if (launch.addr) this.#typed.set(host.hostId, launch.addr);
      this.#remember(host);
      await this.openHost(host.hostId, "window", launch.target);
    } catch (error) {
      if (seq !== this.#seq) return;
      this.#store.set({ connecting: null });
      this.#store.toastError(error);
    }
  }

  declineLaunch(): void {
    this.#store.set({ launchPrompt: null });
  }

  /// The user disconnects a host: no automatic attempt follows.
  async disconnect(hostId: string): Promise<void> {
    this.blocked.add(hostId);
    this.records.delete(hostId);
    this.#publishRecords();
    try {
      await this.deps.call("disconnect_remote_host", { hostId });
    } catch (error) {
      this.#store.toastError(error);
    }
    if (this.#store.state.selection.hostId === hostId) this.#store.select(null);
    await this.refreshHosts().catch(() => {});
  }

  /// The host's transport dropped: it gets a reconnect record unless it is blocked.
  hostDropped(hostId: string): void {
    const store = this.#store;
    const host = store.host(hostId);
    const typed = this.#typed.get(hostId);
    const addr = host?.addr || this.#listed.get(hostId) || typed || "";
    if (addr && !this.blocked.has(hostId) && !this.records.has(hostId)) {
      const pin = (typed && this.#pins.get(typed)) || this.#pins.get(addr) || null;
      this.records.set(hostId, { addr, pin, attempts: 0, lastAttemptAt: null });
      this.#publishRecords();
    }
    void this.refreshHosts().catch(() => {});
  }

  /// The host (or its user) ended the session, or our user did: no reconnection.
  hostRefused(hostId: string): void {
    this.blocked.add(hostId);
    this.records.delete(hostId);
    this.#publishRecords();
    if (this.#store.state.selection.hostId === hostId) this.#store.select(null);
    void this.refreshHosts().catch(() => {});
  }

  /// One round of reconnection; `shown` tells whether a host's picture is on the stage.
  async reconnectRound(shown: (hostId: string) => boolean): Promise<void> {
    const now = this.deps.now();
    const attempts: Promise<void>[] = [];
    for (const [hostId, record] of [...this.records]) {
      const step = reconnectStep(record, now, {
        shown: shown(hostId),
        blocked: this.blocked.has(hostId),
        inFlight: this.inFlight.has(hostId),
      });
      if (step === "drop") this.records.delete(hostId);
      if (step !== "attempt") continue;
      record.attempts++;
      record.lastAttemptAt = now;
      attempts.push(this.#attempt(hostId, record));
    }
    this.#publishRecords();
    await Promise.all(attempts);
  }

  async #attempt(hostId: string, record: ReconnectRecord): Promise<void> {
    this.inFlight.add(hostId);
    try {
      // A host seen on the LAN is dialled where its beacon came from; else one of the
      // account's devices through the native side's choice of way; else its address.
      const state = this.#store.state;
      const beacon = state.lan.find((h) => h.hostId === hostId);
      const device = beacon ? undefined : state.meshNodes.find((n) => n.deviceId === hostId);
      if (device) {
        await this.deps.call("smart_connect_mesh_node", { node: device.raw, securityPin: record.pin });
      } else {
        const addr = beacon?.addr ?? record.addr;
        if (!beacon && isRelayAddress(addr)) throw RELAY_SESSION_EXPIRED;
        await this.deps.call("connect_remote_host", { addr, securityPin: record.pin, remember: false });
      }
      this.records.delete(hostId);
      await this.refreshHosts().catch(() => {});
    } catch (error) {
      const outcome = reconnectFailure(errorString(error), record.attempts);
      if (outcome === "block") {
        this.blocked.add(hostId);
        this.records.delete(hostId);
        this.#store.select(null);
        this.#store.showSection("devices");
        this.#store.toastError(error);
      } else if (outcome === "drop") {
        this.records.delete(hostId);
      } else if (outcome === "keep-and-scan") {
        await this.deps.scan(RECONNECT_SCAN_MS).catch(() => {});
      }
    } finally {
      this.inFlight.delete(hostId);
      this.#publishRecords();
    }
  }
}
