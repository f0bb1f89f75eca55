// The page's CPU time over 10 s with one live view and one terminal open and idle: a host on
// its own (still) X screen on the stage, a terminal of a second host beside it. Prints one
// JSON line.
//
//   TAVO_AGENT_HOST_BIN=<tavo-agent-host-test> node idle_view_terminal.mjs <chromium path> <tavo-remote path>
//
// The main window shows one section at a time and stops its live view when the stage is
// left, so the stage is a session window of the same program (`?view=vm`, what a target
// opened in a window of its own shows), a second tab of the same Chromium; the main window
// shows the terminal section. A screen host calls itself a phone and refuses terminals, so
// the terminal is on the terminal test host; TAVO_AGENT_HOST_BIN names its program where
// the build tree of tavo-remote has none (a bench tree builds no test programs).
import { openPage, startHost, startProgram, waitFor } from "../test/browser/appHarness.mjs";
import { connectThroughPage, openTerminalSection, paneText, startTerminalHost } from "../test/browser/terminalHost.mjs";
import { chromiumTicks } from "./procCpu.mjs";

const [chromiumPath, bin] = process.argv.slice(2);
const IDLE_MS = 10_000;
// Where the page keeps the shell's session token (shell/bridge.ts); a second tab takes it.
const TOKEN_KEY = "tavo.shell.token";

// Counts the pictures the live view puts on a canvas (drawn, or copied out and put) and the
// coded pictures it decodes (none when the stream is plain pixels).
const countPaints = () => {
  window.__paints = 0;
  window.__decoded = 0;
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    window.__decoded += 1;
    return decode.call(this, chunk);
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    if (image instanceof VideoFrame) window.__paints += 1;
    return draw.call(this, image, ...rest);
  };
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    window.__paints += 1;
    return put.apply(this, args);
  };
};

const screenHost = await startHost({ bin, name: "screen-host" });
const terminalHost = await startTerminalHost(bin).catch(async (error) => {
  await screenHost.stop();
  throw error;
});
let controller, browser, result;
try {
  controller = await startProgram({ bin, name: "controller" });
  browser = await openPage(controller.url, chromiumPath);
  const { page, context } = browser;
  await page.getByTestId("app-version").waitFor();

  // The terminal: the only host connected yet is the one the section offers.
  await connectThroughPage(page, terminalHost);
  await openTerminalSection(page);
  await paneText(page, (t) => t.trim() !== "", { what: "a prompt" });

  // The live view: the screen host's first target in a session window of its own.
  const hostId = await connectThroughPage(page, screenHost);
  const hosts = await page.evaluate(() => window.__TAVO_SHELL__.invoke("list_connected_hosts", {}));
  const targetId = hosts.find((h) => h.host_id === hostId).targets[0].id;
  const token = await page.evaluate((key) => sessionStorage.getItem(key), TOKEN_KEY);
  const stage = await context.newPage();
  stage.setDefaultTimeout(20_000);
  stage.on("pageerror", (error) => browser.problems.push(`stage pageerror: ${error.message}`));
  await stage.addInitScript(({ key, token }) => sessionStorage.setItem(key, token), { key: TOKEN_KEY, token });
  await stage.addInitScript(countPaints);
  const origin = new URL(controller.url).origin;
  await stage.goto(`${origin}/?view=vm&hostId=${encodeURIComponent(hostId)}&targetId=${encodeURIComponent(targetId)}`);
  await stage.locator('[data-testid="stage-status"]:is([data-phase="live"], [data-phase="still"])').waitFor({ timeout: 60_000 });
  await waitFor(() => stage.evaluate(() => window.__paints > 0), 30_000, "a picture on the stage");
  await paneText(page, (t) => t.trim() !== "", { what: "the prompt, still there" });

  // Idle: both open, nothing typed, the host's screen still.
  await new Promise((r) => setTimeout(r, 1500));
  const hz = 100;
  const [paints0, decoded0] = await stage.evaluate(() => [window.__paints, window.__decoded]);
  const t0 = chromiumTicks();
  await new Promise((r) => setTimeout(r, IDLE_MS));
  const ticks = chromiumTicks() - t0;
  const [paints, decoded] = await stage.evaluate(() => [window.__paints, window.__decoded]);
  result = {
    idle_cpu_pct_view_and_terminal: Number(((ticks / hz / (IDLE_MS / 1000)) * 100).toFixed(2)),
    painted_frames_during: paints - paints0,
    decoded_frames_during: decoded - decoded0,
    stage_phase: await stage.getByTestId("stage-status").getAttribute("data-phase"),
    stage_fps: await stage.getByTestId("stage-fps").innerText().catch(() => null),
    visibility: [await page.evaluate(() => document.visibilityState), await stage.evaluate(() => document.visibilityState)],
    panes: await page.evaluate(() => window.__TAVO_TEST_SEAMS__.terminals.length),
    problems: browser.problems,
  };
} finally {
  await browser?.close();
  await controller?.stop();
  await terminalHost.stop();
  await screenHost.stop();
}
process.stdout.write(`${JSON.stringify(result)}\n`);
