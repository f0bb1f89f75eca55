// The main window's shared state and the few actions every section calls. Each section
// keeps its own working state; only what crosses sections lives here. The store is plain
// data with listeners (no DOM), so the flows that change it are tested in node.
import { translate, type Language } from "../../i18n/catalog";
import type { AccountView, MeshNode, PrivateCloudStatus, ScannedDesktop, SelfHostedRelay, UpdateOffer } from "../../native/cloud";
import type { SignInWait } from "./signInPoll";
import { errorText } from "../../native/errors";
import { LiveStreams } from "../../live/streams";
import type { MainSection } from "../../native/events";
import type { Theme, WindowView } from "../../native/windowView";
import type { LaunchRecord } from "../../native/events";
import type { LanHost, SavedBookmark } from "./records";
import type { ConnectedHost, Destination } from "./types";
import { INITIAL_MCP_STRIP, type McpStripState } from "./mcpControl";

export type PinPrompt =
  /// A connection by address that asked for a PIN: confirming dials it again. `error` says
  /// why the PIN sent last was refused (null when none was sent).
  | { kind: "address"; addr: string; error: string | null }
  /// A connect waiting on the host ("remote-auth-pending"): confirming answers that attempt.
  | {
      kind: "pending";
      attemptId: string | null;
      hostId: string | null;
      hostName: string;
      countdownSecs: number;
      /// The mapped error of the last submission, shown in the prompt.
      error: string | null;
    };

export interface Toast {
  id: number;
  text: string;
  tone: "info" | "error";
}

/// The sections of the settings, in the order a user looks for them; one is shown at a time.
export const SETTINGS_PARTS = ["host", "connections", "account", "about"] as const;
export type SettingsPart = (typeof SETTINGS_PARTS)[number];

export interface Selection {
  hostId: string | null;
  targetId: string | null;
}

export interface AppState {
  view: WindowView;
  language: Language;
  theme: Theme;
  /// Phone layout: a phone's user agent or a viewport of at most 760 px.
  isPhone: boolean;
  section: MainSection;
  /// The section of the settings shown.
  settingsPart: SettingsPart;
  selection: Selection;
  hosts: ConnectedHost[];
  /// The answer of `get_agent_host_status` (this device as host), null before the first.
  hostStatus: Record<string, unknown> | null;
  /// The loopback frame socket's port (`get_remote_frame_ws_port`), null before it is known.
  framePort: number | null;
  toasts: Toast[];
  /// Hosts that answered the last LAN scan, whether a scan is running, and whether one has
  /// answered yet (before that, no answer means nothing).
  lan: LanHost[];
  lanScanning: boolean;
  lanScanned: boolean;
  bookmarks: SavedBookmark[];
  /// The address (or host) of the connection the user is waiting for.
  connecting: string | null;
  pinPrompt: PinPrompt | null;
  /// A launch link waiting for the user's confirmation.
  launchPrompt: LaunchRecord | null;
  /// Hosts with a reconnect record.
  reconnecting: string[];
  /// `get_account_session` as read; null before the answer.
  account: AccountView | null;
  /// `get_build_flavor_info` as answered; null before the answer.
  buildFlavor: Record<string, unknown> | null;
  /// `list_builtin_keymap_presets` as answered.
  keymapPresets: unknown[];
  selfHostedRelays: SelfHostedRelay[];
  /// The account's directory (`list_cloud_mesh_nodes`) and the private cloud's peers.
  meshNodes: MeshNode[];
  privateCloudPeers: MeshNode[];
  privateCloud: PrivateCloudStatus | null;
  /// A single sign-on or desktop QR sign-in being waited for.
  signInWait: SignInWait | null;
  /// A desktop's sign-in code this device scanned, waiting for the user's confirmation.
  scannedDesktop: ScannedDesktop | null;
  /// A computer's sign-in link the program was opened with, waiting in the code reader
  /// until the user reads it (kept through a sign-in).
  qrLoginLink: string | null;
  /// An update the main window offers.
  updateOffer: UpdateOffer | null;
  /// Package paths handed over before the page listened (`take_pending_package_paths`),
  /// until the package confirmation takes them.
  pendingPackagePaths: string[];
  /// What agents may do on the hosts (`get_mcp_control_states`), larger layout only.
  mcpStrip: McpStripState;
}

/// The state every window starts from.
export function initialAppState(base: Pick<AppState, "view" | "language" | "theme" | "isPhone">): AppState {
  return {
    ...base,
    section: base.view.view === "vm" || base.view.view === "standalone" ? "stage" : "devices",
    settingsPart: "host",
    selection:
      base.view.view === "vm"
        ? { hostId: base.view.hostId, targetId: base.view.targetId }
        : base.view.view === "standalone"
          ? { hostId: base.view.launch.host, targetId: base.view.launch.target }
          : { hostId: null, targetId: null },
    hosts: [],
    hostStatus: null,
    framePort: null,
    toasts: [],
    lan: [],
    lanScanning: false,
    lanScanned: false,
    bookmarks: [],
    connecting: null,
    pinPrompt: null,
    launchPrompt: null,
    reconnecting: [],
    account: null,
    buildFlavor: null,
    keymapPresets: [],
    selfHostedRelays: [],
    meshNodes: [],
    privateCloudPeers: [],
    privateCloud: null,
    signInWait: null,
    scannedDesktop: null,
    qrLoginLink: null,
    updateOffer: null,
    pendingPackagePaths: [],
    mcpStrip: INITIAL_MCP_STRIP,
  };
}

/// Actions that belong to the connection flows; the main window installs the real ones.
export interface ConnectionActions {
  /// Opens a connected host with a destination (select, choose the target, switch section).
  openHost(hostId: string, destination: Destination, targetId?: string | null): Promise<void>;
  /// Re-reads `list_connected_hosts` into the state.
  refreshHosts(): Promise<void>;
  /// Connects by address (trimmed; empty does nothing), with an optional PIN.
  connectByAddress(addr: string, pin: string | null): Promise<void>;
}

const TOAST_MS = 4_500;

export class AppStore {
  #state: AppState;
  #listeners = new Set<(state: AppState) => void>();
  #nextToast = 1;
  /// What the window's live views share (its frame sockets and its one stream subscription).
  readonly live = new LiveStreams();
  actions: ConnectionActions = {
    openHost: async (hostId, _destination, targetId) => this.select(hostId, targetId ?? null),
    refreshHosts: async () => {},
    connectByAddress: async () => {},
  };

  constructor(initial: AppState, private readonly schedule: (fn: () => void, ms: number) => unknown = (fn, ms) => setTimeout(fn, ms)) {
    this.#state = initial;
  }

  get state(): AppState {
    return this.#state;
  }

  set(patch: Partial<AppState> | ((state: AppState) => Partial<AppState>)): void {
    const change = typeof patch === "function" ? patch(this.#state) : patch;
    this.#state = { ...this.#state, ...change };
    for (const listener of this.#listeners) listener(this.#state);
  }

  subscribe(listener: (state: AppState) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  t(key: string, params?: Record<string, string | number>): string {
    return translate(this.#state.language, key, params);
  }

  showSection(section: MainSection): void {
    if (this.#state.section !== section) this.set({ section });
  }

  /// The settings at one of their sections.
  showSettings(part: SettingsPart): void {
    this.set({ section: "settings", settingsPart: part });
  }

  select(hostId: string | null, targetId: string | null = null): void {
    this.set({ selection: { hostId, targetId } });
  }

  host(hostId: string | null): ConnectedHost | undefined {
    return hostId ? this.#state.hosts.find((h) => h.hostId === hostId) : undefined;
  }

  toastText(text: string, tone: Toast["tone"] = "info"): void {
    const id = this.#nextToast++;
    this.set((s) => ({ toasts: [...s.toasts, { id, text, tone }] }));
    this.schedule(() => this.dismissToast(id), TOAST_MS);
  }

  toastKey(key: string, params?: Record<string, string | number>): void {
    this.toastText(this.t(key, params));
  }

  /// A refusal as the user sees it: the mapped message, never a raw code.
  toastError(error: unknown): void {
    this.toastText(errorText(error, this.#state.language), "error");
  }

  dismissToast(id: number): void {
    if (this.#state.toasts.some((t) => t.id === id)) this.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
  }
}

const PHONE_AGENT = /iPhone|iPad|Android|HarmonyOS|OpenHarmony/i;
export const PHONE_MAX_WIDTH = 760;

export function isPhoneLayout(userAgent: string, viewportWidth: number): boolean {
  return PHONE_AGENT.test(userAgent) || viewportWidth <= PHONE_MAX_WIDTH;
}
