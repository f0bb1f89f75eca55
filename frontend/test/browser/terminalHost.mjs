// A host that runs terminals, for the terminal section's tests and measurements: the
// local host as its own process (tests/support/agent_host_program) with the desktop
// rules of a "linux" host and remote terminals allowed, plus the page helpers that drive
// the section through the browser.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { scratch, waitFor } from "./appHarness.mjs";

/// The host program beside the given `tavo-remote` in the same build tree.
export function agentHostProgram(remoteBin) {
  const bin = process.env.TAVO_AGENT_HOST_BIN ?? join(dirname(remoteBin), "..", "tests", "support", "agent_host_program", "tavo-agent-host-test");
  if (!existsSync(bin)) throw new Error(`the host program is not built: ${bin}`);
  return bin;
}

/// Starts the host on 127.0.0.1 with PIN 24681357 and terminals on; `mcpScopes` (a list
/// such as "mcp,terminal_exec") sets its agent switches; with `display` (an X screen) it
/// starts its screen capture there, so that its display counts as one that takes input.
/// `kick()` drops every controller (the host user's disconnect), `agentsOff()` turns its
/// agent switches off, `stop()` ends it.
export async function startTerminalHost(remoteBin, { pin = "24681357", mcpScopes, display = null } = {}) {
  const work = scratch("tavo-term-host-");
  const data = join(work.dir, "data");
  const home = join(work.dir, "home");
  mkdirSync(data, { mode: 0o700 });
  mkdirSync(home, { mode: 0o700 });
  const env = { ...process.env, HOME: home, SHELL: "/bin/sh", TERM: "xterm-256color", PS1: "$ " };
  delete env.DISPLAY;
  delete env.TMUX;
  if (display) env.DISPLAY = display;
  const child = spawn(
    agentHostProgram(remoteBin),
    [
      "--data-dir", data, "--home", home, "--pin", pin, "--platform", "linux", "--allow-terminal", "--no-approval",
      ...(mcpScopes === undefined ? [] : ["--mcp-scopes", mcpScopes]),
      ...(display ? ["--capture"] : []),
    ],
    { env, stdio: ["ignore", "pipe", "pipe"] },
  );
  const lines = [];
  let partial = "";
  child.stdout.on("data", (chunk) => {
    partial += chunk;
    const parts = partial.split("\n");
    partial = parts.pop();
    lines.push(...parts);
  });
  child.stderr.on("data", () => {});
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await gone;
      clearTimeout(timer);
    }
    work.remove();
  };
  try {
    const portLine = await waitFor(() => lines.find((l) => l.startsWith("port ")), 30_000, "host port");
    return {
      address: `127.0.0.1:${Number(portLine.slice(5))}`,
      pin,
      home,
      kick: async () => {
        const before = lines.filter((l) => l === "kicked").length;
        child.kill("SIGUSR1");
        await waitFor(() => lines.filter((l) => l === "kicked").length > before, 10_000, "host kicked its controllers");
      },
      agentsOff: async () => {
        child.kill("SIGHUP");
        await waitFor(() => lines.includes("agents off"), 10_000, "host turned its agent switches off");
      },
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

/// Connects the page's program to the host through the page's bridge; the host's id.
export async function connectThroughPage(page, host) {
  const answer = await page.evaluate(
    ({ addr, pin }) => window.__TAVO_SHELL__.invoke("connect_remote_host", { addr, securityPin: pin, remember: false }),
    { addr: host.address, pin: host.pin },
  );
  return answer.host_id;
}

/// Opens the terminal section and picks the host's first target there.
export async function openTerminalSection(page) {
  await page.getByTestId("nav-terminal").click();
  await page.getByTestId("terminal-open-target").first().click({ timeout: 15_000 });
}

/// The visible text of pane `index` once `predicate` accepts it.
export async function paneText(page, predicate, { index = 0, ms = 15_000, what = "pane text" } = {}) {
  let last = "";
  try {
    return await waitFor(async () => {
      last = await page.evaluate((i) => window.__TAVO_TEST_SEAMS__?.terminals?.[i]?.text() ?? "", index);
      return predicate(last) ? last : null;
    }, ms, what);
  } catch (error) {
    throw new Error(`${error.message}; the pane shows:\n${last}`);
  }
}

/// Types into pane `index` as a user would (focus, then keys).
export async function typeInPane(page, text, index = 0) {
  await page.getByTestId("terminal-pane").nth(index).click();
  await page.keyboard.type(text);
}
