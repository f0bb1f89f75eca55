// The page's own program as the host being controlled: `tavo-remote` on its own Xvfb
// screen (hosting needs a picture), its page open in Chromium, and controllers that are
// further programs driven through their shells.
import { after, before } from "node:test";
import { openPage, startProgram, startXvfb, testEnvironment, waitFor } from "../browser/appHarness.mjs";

/// Starts the page's program on its own screen with its page open; `stop()` ends all.
/// With `resumeHosting` the program resumes hosting at start when its stored settings say
/// so (else nothing resumes it: hosting is the page's to turn on).
export async function startPageHost({ bin, chromiumPath, name = "page-host", dataDir, width = 1280, height = 900, resumeHosting = false }) {
  const xvfb = await startXvfb();
  const cleanups = [() => xvfb.stop()];
  const stop = async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => undefined);
  };
  try {
    const args = resumeHosting ? [] : ["--loginwindow-agent"];
    const program = await startProgram({ bin, display: xvfb.display, name, dataDir, args });
    cleanups.push(() => program.stop());
    const browser = await openPage(program.url, chromiumPath, { width, height });
    cleanups.push(() => browser.close());
    const { page } = browser;
    await page.getByTestId("app-version").waitFor();
    /// The page's own bridge: the commands the page could call itself.
    const invoke = (command, args = {}) =>
      page.evaluate(([c, a]) => window.__TAVO_SHELL__.invoke(c, a), [command, args]);
    return { program, browser, page, invoke, origin: new URL(program.url).origin, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/// Opens the settings and makes this device a host with `pin` through the page: the PIN
/// saved, manual approval as asked, the screen captured (as the platform's capture prompt
/// would) and hosting switched on. Answers the host's address.
export async function hostThroughSettings(host, { pin, manualApproval = false }) {
  const { page } = host;
  await page.getByTestId("nav-settings").click();
  await page.getByTestId("settings-pin-input").fill(pin);
  await page.getByTestId("settings-pin-save").click();
  await waitFor(async () => (await host.invoke("get_agent_host_status")).has_static_pin, 10_000, "PIN saved");
  const approval = page.getByTestId("settings-manual-approval");
  if ((await approval.isChecked()) !== manualApproval) await approval.click();
  await waitFor(
    async () => (await host.invoke("get_agent_host_status")).manual_approval_enabled === manualApproval,
    10_000,
    "manual approval switched",
  );
  await page.getByTestId("settings-hosting").click();
  const status = await waitFor(async () => {
    const s = await host.invoke("get_agent_host_status");
    return s.listening && !s.shield_paused && s.trp_port ? s : null;
  }, 20_000, "hosting on").catch(async (error) => {
    // What the page said about it: a refusal shows as a toast.
    const toasts = await page.getByTestId("toast").allTextContents();
    throw new Error(`${error.message}; toasts: ${JSON.stringify(toasts)}; output:\n${host.program.lines.slice(-20).join("\n")}`);
  });
  return `127.0.0.1:${status.trp_port}`;
}

/// Waits until `count` controllers are connected to the page's program.
export function waitForControllers(host, count, what) {
  return waitFor(async () => (await host.invoke("get_agent_host_status")).active_controllers.length === count, 10_000, what);
}

/// The page's program as host for the tests of one file, and the controllers they start:
/// `session.host` once the file's tests run; everything ends after the last of them.
/// `prepare(host)` runs once the host is up, before the first test.
export function pageHostSession({ prepare } = {}) {
  const session = {
    host: null,
    controllers: [],
    /// A controller program of its own (no page), ended with the session.
    async controller(name) {
      const program = await startProgram({ bin: testEnvironment().bin, page: false, name });
      session.controllers.push(program);
      return program;
    },
  };
  before(async () => {
    const { bin, chromiumPath } = testEnvironment();
    session.host = await startPageHost({ bin, chromiumPath });
    if (prepare) await prepare(session.host);
  });
  after(async () => {
    for (const c of session.controllers) await c.stop();
    if (session.host) await session.host.stop();
  });
  return session;
}
