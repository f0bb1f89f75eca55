// Which view a window shows, chosen from its query string (and the shell's window label),
// and the language and theme it starts with.
import { DEFAULT_LANGUAGE, isLanguage, type Language } from "../i18n/catalog";

export interface StandaloneLaunch {
  host: string;
  target: string;
  pkg: string;
  orientation: string | null;
  title: string | null;
  addr: string | null;
  standalone: boolean;
}

export type WindowView =
  | { view: "main" }
  | { view: "host-guard" }
  | { view: "crash" }
  | { view: "settings" }
  | { view: "vm"; hostId: string; targetId: string }
  | { view: "standalone"; launch: StandaloneLaunch };

const LAUNCH_PREFIX = "tavoremote://launch?";

/// The launch link of a standalone window, or null when it lacks host, target or package.
export function parseStandaloneLaunch(uri: string): StandaloneLaunch | null {
  if (!uri.startsWith(LAUNCH_PREFIX)) return null;
  const q = new URLSearchParams(uri.slice(LAUNCH_PREFIX.length));
  const host = q.get("host");
  const target = q.get("target");
  const pkg = q.get("pkg");
  if (!host || !target || !pkg) return null;
  return {
    host,
    target,
    pkg,
    orientation: q.get("orientation"),
    title: q.get("title"),
    addr: q.get("addr"),
    standalone: q.get("standalone") !== "0",
  };
}

export function chooseWindowView(search: string): WindowView {
  const q = new URLSearchParams(search);
  switch (q.get("view")) {
    case "host-guard":
      return { view: "host-guard" };
    case "crash":
      return { view: "crash" };
    case "settings":
      return { view: "settings" };
    case "vm": {
      const hostId = q.get("hostId");
      const targetId = q.get("targetId");
      return hostId && targetId ? { view: "vm", hostId, targetId } : { view: "main" };
    }
    case "standalone": {
      const launch = parseStandaloneLaunch(q.get("uri") ?? "");
      return launch ? { view: "standalone", launch } : { view: "main" };
    }
    default:
      return { view: "main" };
  }
}

/// Windows the shell labels as standalone session windows.
export function isStandaloneWindowLabel(label: string): boolean {
  return label.startsWith("remote-standalone-") || label.startsWith("remote-vm-");
}

export const LANGUAGE_STORAGE_KEY = "tavo_remote_ui_language";
export const THEME_STORAGE_KEY = "tavo-remote-theme";
export type Theme = "light" | "dark";

interface Storage {
  getItem(key: string): string | null;
}

/// The query's `lang`, else the stored language, else en-US.
export function initialLanguage(search: string, storage: Storage): Language {
  const requested = new URLSearchParams(search).get("lang");
  if (isLanguage(requested)) return requested;
  const stored = storage.getItem(LANGUAGE_STORAGE_KEY);
  return isLanguage(stored) ? stored : DEFAULT_LANGUAGE;
}

/// The query's `theme`, else the stored theme, else dark on phones and light on larger screens.
export function initialTheme(search: string, storage: Storage, isPhone: boolean): Theme {
  const isTheme = (v: unknown): v is Theme => v === "light" || v === "dark";
  const requested = new URLSearchParams(search).get("theme");
  if (isTheme(requested)) return requested;
  const stored = storage.getItem(THEME_STORAGE_KEY);
  if (isTheme(stored)) return stored;
  return isPhone ? "dark" : "light";
}
