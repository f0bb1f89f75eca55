// The shell's bridge, served at /__tavo/bridge.js before the page's own modules run.
// The page reaches the native side only through it: commands are POSTs to
// /__tavo/invoke/<name> carrying the per-run token in a header, events come over one
// WebSocket that proves the same token in its first message. The token is obtained once,
// by exchanging the one-time launch code of the URL fragment, and kept in sessionStorage
// (never in a URL), so a reload keeps working while a copied address does not.
//
// A page without a session of the running program (its address used or expired, from an
// earlier run, the program stopped, or none at all) learns why: the shell's own reason is
// kept, raised once as the window event "tavo:session-failed" and answered by
// sessionFailure(), with the command that gives a new address (newAddressCommand()). The
// program is taken as stopped when its event socket closes and nothing answers at the
// page's address any more.

type ShellEvent = { event: string; payload: unknown };
type Handler = (event: ShellEvent) => void;

const TOKEN_KEY = "tavo.shell.token";
const TOKEN_HEADER = "X-Tavo-Token";
const READY_EVENT = "__tavo:ready";
const SESSION_FAILED_EVENT = "tavo:session-failed";

/// The command that gives a new address of the page, asked while the program still answers
/// (once it has stopped nothing would tell it); null when the program did not say.
let newAddressCommand: string | null = null;
const newAddressKnown: Promise<void> = fetch("/__tavo/new-address", { cache: "no-store", signal: AbortSignal.timeout(10_000) })
  .then((reply) => (reply.ok ? reply.text() : null))
  .then(
    (command) => void (newAddressCommand = command),
    () => undefined,
  );

let sessionFailure: string | null = null;
let failureSaid = false;
/// Records why this page has no session (the first reason stays) and tells the page, once
/// it knows the command that gives a new address.
function sessionFailed(reason: string): string {
  if (!failureSaid) {
    failureSaid = true;
    void newAddressKnown.then(() => {
      sessionFailure = reason;
      window.dispatchEvent(new CustomEvent(SESSION_FAILED_EVENT, { detail: reason }));
    });
  }
  return reason;
}

function takeLaunchCode(): string | null {
  const match = /(?:^#|&)code=([^&]*)/.exec(location.hash);
  if (!match) return null;
  // The code is single use: drop it from the address bar and the history entry.
  history.replaceState(history.state, "", location.pathname + location.search);
  return decodeURIComponent(match[1]);
}

async function obtainToken(): Promise<string> {
  const code = takeLaunchCode();
  let refusal: string | null = null;
  if (code !== null) {
    const reply = await fetch("/__tavo/session", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code }),
    });
    if (reply.ok) {
      const { token } = (await reply.json()) as { token: string };
      sessionStorage.setItem(TOKEN_KEY, token);
      return token;
    }
    // The shell says what befell the code ("SHELL_CODE_USED: ...").
    refusal = (await reply.text()) || `SHELL_SESSION: the program refused this address (${reply.status})`;
  }
  // A reload of a page that holds a session keeps it, whatever its address says.
  const saved = sessionStorage.getItem(TOKEN_KEY);
  if (saved) return saved;
  throw sessionFailed(refusal ?? "SHELL_SESSION: open the address the program printed to reach it");
}

let tokenPromise: Promise<string> | null = null;
function token(): Promise<string> {
  if (!tokenPromise) tokenPromise = obtainToken();
  tokenPromise.catch(() => (tokenPromise = null));
  return tokenPromise;
}

async function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const reply = await fetch(`/__tavo/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", [TOKEN_HEADER]: await token() },
    body: JSON.stringify(args),
  });
  if (!reply.ok) {
    const error = await reply.text();
    // The token is of a run that has ended: this page has no session any more.
    if (reply.status === 401 && error.startsWith("SHELL_TOKEN:")) {
      sessionStorage.removeItem(TOKEN_KEY);
      throw sessionFailed(error);
    }
    throw error;
  }
  if (reply.headers.get("Content-Type") === "application/octet-stream") {
    return new Uint8Array(await reply.arrayBuffer());
  }
  return reply.json();
}

const handlers = new Map<number, { event: string; handler: Handler }>();
let nextId = 1;
let socket: Promise<WebSocket> | null = null;
let retryMs = 250;

function openEvents(): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    token().then((proof) => {
      const ws = new WebSocket(`ws://${location.host}/__tavo/events`);
      let ready = false;
      ws.onopen = () => ws.send(JSON.stringify({ token: proof }));
      ws.onmessage = (message) => {
        let parsed: ShellEvent;
        try {
          parsed = JSON.parse(String(message.data)) as ShellEvent;
        } catch {
          return;
        }
        if (parsed.event === READY_EVENT) {
          ready = true;
          retryMs = 250;
          resolve(ws);
          return;
        }
        for (const { event, handler } of handlers.values()) {
          if (event === parsed.event) handler(parsed);
        }
      };
      ws.onclose = () => {
        socket = null;
        if (!ready) {
          reject("SHELL_EVENTS: the event socket was refused");
          return;
        }
        reconnectOrReportStopped();
      };
    }, reject);
  });
}

/// After the event socket was lost: the program has stopped when nothing answers at the
/// page's address; else the listeners, which stay registered, are connected again while any
/// remain, backing off. A program that is stopping may still answer the first check and
/// refuse the next connection: each failed attempt checks again.
function reconnectOrReportStopped(): void {
  void answersHere().then((alive) => {
    if (!alive) {
      sessionFailed("SHELL_STOPPED: nothing answers at this page's address any more");
      return;
    }
    if (handlers.size === 0) return;
    setTimeout(() => void events().catch(reconnectOrReportStopped), retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  });
}

/// Whether the program still answers at the page's address (any HTTP answer will do).
async function answersHere(): Promise<boolean> {
  try {
    await fetch("/__tavo/bridge.js", { method: "HEAD", cache: "no-store" });
    return true;
  } catch {
    return false;
  }
}

function events(): Promise<WebSocket> {
  if (!socket) {
    socket = openEvents();
    socket.catch(() => (socket = null));
  }
  return socket;
}

async function listen(event: string, handler: Handler): Promise<number> {
  const id = nextId++;
  handlers.set(id, { event, handler });
  try {
    await events();
  } catch (error) {
    handlers.delete(id);
    throw error;
  }
  return id;
}

function unlisten(id: number): void {
  handlers.delete(id);
}

Object.defineProperty(window, "__TAVO_SHELL__", {
  value: Object.freeze({
    invoke,
    listen,
    unlisten,
    sessionFailure: () => sessionFailure,
    newAddressCommand: () => newAddressCommand,
  }),
  writable: false,
  configurable: false,
});
