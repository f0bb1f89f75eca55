// The page's side of the command bridge. Of the three ways to the native side (a
// HarmonyOS shell's bridge object, the web-view shell's bridge, the browser-only runtime
// of a plain browser) this build carries only the web-view shell's: its bridge script,
// loaded before any module, is the only way to the native side on this platform. Without
// it every call fails instead of falling back to a runtime that is not in the bundle.

export type ShellEvent<T = unknown> = { event: string; payload: T };

interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<number>;
  unlisten(id: number): void;
  /// Why this page has no session of the running program, or null while it has one.
  sessionFailure(): string | null;
  /// The command line that gives a new address of the page, as the program said it; null
  /// when it did not.
  newAddressCommand?(): string | null;
}

const SESSION_FAILED_EVENT = "tavo:session-failed";

declare global {
  interface Window {
    __TAVO_SHELL__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const shell = window.__TAVO_SHELL__;
  if (!shell) throw "SHELL_MISSING: the page was not served by the program";
  return shell;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/// Resolves to the function that stops listening.
export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
  const shell = bridge();
  const id = await shell.listen(event, handler as (event: ShellEvent) => void);
  return () => shell.unlisten(id);
}

/// Calls `handler` with the shell's reason once the page turns out to have no session of
/// the running program (at once when that is known already). Answers the function that
/// stops listening.
export function onSessionFailure(handler: (reason: string) => void): () => void {
  const shell = window.__TAVO_SHELL__;
  const known = shell?.sessionFailure?.() ?? null;
  if (known !== null) {
    handler(known);
    return () => undefined;
  }
  const listener = (event: Event) => handler(String((event as CustomEvent<unknown>).detail));
  window.addEventListener(SESSION_FAILED_EVENT, listener, { once: true });
  return () => window.removeEventListener(SESSION_FAILED_EVENT, listener);
}

/// The command line that gives a new address of this page, as the program said it; null
/// when it did not (a page not served by the program).
export function newAddressCommand(): string | null {
  return window.__TAVO_SHELL__?.newAddressCommand?.() ?? null;
}
