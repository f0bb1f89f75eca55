// The main window's shared state and the few actions every section calls. Each section
// keeps its own working state; only what crosses sections lives here. The store is plain
// data with listeners (no DOM), so the flows that change it are tested in node.
import { translate, type Language } from "../i18n/catalog";
import { errorText } from "../native/errors";
import type { MainSection } from "../native/events";
import type { Theme, WindowView } from "../native/windowView";
import type { ConnectedHost, Destination } from "./types";

export interface Toast {
  id: number;
  text: string;
  tone: "info" | "error";
}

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
  selection: Selection;
  hosts: ConnectedHost[];
  /// The answer of `get_agent_host_status` (this device as host), null before the first.
  hostStatus: Record<string, unknown> | null;
  /// The loopback frame socket's port (`get_remote_frame_ws_port`), null before it is known.
  framePort: number | null;
  toasts: Toast[];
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
