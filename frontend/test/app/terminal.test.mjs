// The terminal section against real programs: a controller whose page Chromium opens, and
// hosts that run (or refuse) terminals.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { openPage, saveScreenshot, startHost, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { connectThroughPage, openTerminalSection, paneText, startTerminalHost, typeInPane } from "../browser/terminalHost.mjs";

/// Runs `body` with a controller page and a host, stopping all of them afterwards.
async function withPage(startTheHost, body) {
  const { bin, chromiumPath } = testEnvironment();
  const host = await startTheHost(bin);
  let controller, browser;
  try {
    controller = await startProgram({ bin, name: "controller" });
    browser = await openPage(controller.url, chromiumPath);
    const consoleErrors = [];
    // A refused command is a failed request in the console; anything else (a blocked style
    // of the terminal's renderer, a script error) is a fault.
    browser.page.on("console", (m) => m.type() === "error" && !/^Failed to load resource/.test(m.text()) && consoleErrors.push(m.text()));
    await browser.page.getByTestId("app-version").waitFor();
    await body(browser.page, host);
    assert.deepEqual(browser.problems, []);
    assert.deepEqual(consoleErrors, []);
  } finally {
    await browser?.close();
    await controller?.stop();
    await host.stop();
  }
}

// The same program run in a local tmux of the pane's size: colours, cursor moves, erasing,
// a carriage return, a tab, non-ASCII text, and the terminal size the host's side sees.
const SCRIPT = String.raw`printf '\033[H\033[2J'
printf 'plain line\n'
printf '\033[31mred\033[0m and \033[1;32mbold green\033[0m\n'
printf 'size %s\n' "$(stty size)"
printf '\033[6;20Hmoved to row 6 col 20'
printf '\033[8;1Hcarriage\rCR'
printf '\033[9;1Habcdef\033[3D\033[K'
printf '\033[10;1H\033[4mé ü ñ — 漢字\033[0m'
printf '\033[12;1H'
i=1; while [ $i -le 3 ]; do printf 'loop %d\n' $i; i=$((i+1)); done
printf 'tab\tstop\n'
read held
`;

const normalise = (text) => {
  const lines = text.split("\n").map((l) => l.trimEnd());
  while (lines.length && lines.at(-1) === "") lines.pop();
  return lines.join("\n");
};

function tmuxCapture(scriptPath, cols, rows) {
  const socket = `tavo-term-${process.pid}`;
  const tmux = (...args) => spawnSync("tmux", ["-L", socket, "-f", "/dev/null", ...args], { encoding: "utf8", env: { ...process.env, LANG: "C.UTF-8" } });
  const started = tmux("-u", "new-session", "-d", "-x", String(cols), "-y", String(rows), `sh ${scriptPath}`);
  assert.equal(started.status, 0, started.stderr);
  try {
    return waitFor(() => {
      const shot = tmux("-u", "capture-pane", "-p");
      return shot.status === 0 && shot.stdout.includes("tab") ? shot.stdout : null;
    }, 10_000, "tmux shows the program");
  } finally {
    setTimeout(() => tmux("kill-server"), 500);
  }
}

test("a host that describes itself as \"ios\" lists no terminals: Terminal is offered disabled, with its reason", async () => {
  await withPage((bin) => startHost({ bin }), async (page, host) => {
    const hostId = await connectThroughPage(page, host);
    // The host refuses every terminal request of a non-desktop platform before it reads it.
    const refusal = await page
      .evaluate((h) => window.__TAVO_SHELL__.invoke("check_remote_terminal_environment", { hostId: h, targetId: "primary" }), hostId)
      .then(() => null, (e) => String(e));
    assert.match(refusal, /scope_denied: TERMINAL_DISABLED/);
    const refusals = async () =>
      (await host.invoke("list_security_audit_logs", { limit: 200 })).filter((r) => r.event === "scope_denied").length;
    const refusedBefore = await refusals();

    // The section reads the host's capabilities: the target's Terminal is disabled and says why.
    // This build's own host reports "ios" on every system: it is told as a host without
    // terminals, not as a phone or tablet.
    const reason = "This host offers no terminals, commands or port forwarding: it follows the phone rules, as this program's own host does on every system";
    await page.getByTestId("nav-terminal").click();
    const row = page.getByTestId("terminal-target");
    await row.getByTestId("terminal-target-reason").filter({ hasText: reason }).waitFor({ timeout: 15_000 });
    assert.equal(await row.getByTestId("terminal-open-target").isDisabled(), true);
    await saveScreenshot(page, "terminal-refused");

    // Connected through the devices' form, the target opens; its terminal section says the
    // same, and asks the host nothing.
    await page.getByTestId("nav-devices").click();
    await page.getByTestId("connect-addr").pressSequentially(host.address);
    await page.getByTestId("connect-pin").pressSequentially(host.pin);
    await page.getByTestId("connect-submit").click();
    await page.getByTestId("section-stage").waitFor({ timeout: 20_000 });
    await page.getByTestId("nav-terminal").click();
    const message = page.getByTestId("terminal-message");
    await message.filter({ hasText: reason }).waitFor();
    assert.doesNotMatch(await page.getByTestId("section-terminal").innerText(), /TERMINAL_DISABLED|被控端/);
    assert.equal(await refusals(), refusedBefore, "no terminal request reached the host");
  });
});

test("a linux host's terminal: echo, the tmux picture, paste, split view, exit and the host's return", async () => {
  const scratchDir = mkdtempSync(join(tmpdir(), "tavo-term-script-"));
  const scriptPath = join(scratchDir, "screen.sh");
  writeFileSync(scriptPath, SCRIPT);
  try {
    await withPage((bin) => startTerminalHost(bin), async (page, host) => {
      await connectThroughPage(page, host);
      await openTerminalSection(page);

      // Typed through the page: the shell's answer, not the echo of the keys.
      await paneText(page, (t) => t.trim() !== "", { what: "a prompt" });
      await typeInPane(page, "echo tavo-$((6*7))-ok\r");
      await paneText(page, (t) => t.includes("tavo-42-ok"), { what: "echo output" });

      // The header tells the host's real figures: this machine's memory, one terminal.
      const kib = Number(/^MemTotal:\s+(\d+) kB$/m.exec(readFileSync("/proc/meminfo", "utf8"))[1]);
      const totalGib = ((kib * 1024) / 1024 ** 3).toFixed(1);
      const header = page.getByTestId("terminal-telemetry");
      await header.filter({ hasText: new RegExp(`· memory \\d+\\.\\d / ${totalGib.replace(".", "\\.")} GiB · 1 terminal$`) }).waitFor({ timeout: 20_000 });

      // The same program in xterm.js and in tmux of the same size shows the same text.
      const [cols, rows] = await page.evaluate(() => window.__TAVO_TEST_SEAMS__.terminals[0].size());
      await typeInPane(page, `sh ${scriptPath}\r`);
      const shown = await paneText(page, (t) => t.includes("tab") && t.includes("loop 3"), { what: "the script's screen" });
      const captured = await tmuxCapture(scriptPath, cols, rows);
      assert.equal(normalise(shown), normalise(captured));
      assert.match(shown, new RegExp(`size ${rows} ${cols}`));
      await typeInPane(page, "\r");

      // A paste with a line break waits for the user's word.
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.setData("text/plain", "echo one-$((1+1))\necho two-$((2+1))\n");
        document.querySelector(".terminal-pane textarea").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
      await page.getByTestId("terminal-paste-confirm").waitFor();
      assert.doesNotMatch(await page.evaluate(() => window.__TAVO_TEST_SEAMS__.terminals[0].text()), /one-2/);
      await page.getByTestId("terminal-paste-send").click();
      await paneText(page, (t) => t.includes("one-2") && t.includes("two-3"), { what: "pasted commands" });

      // Split view: a second terminal beside the first, each with its own output.
      await page.getByTestId("terminal-split").click();
      await waitFor(() => page.evaluate(() => window.__TAVO_TEST_SEAMS__?.terminals?.length === 2 && window.__TAVO_TEST_SEAMS__.terminals[1].termId()), 15_000, "second pane");
      const ids = await page.evaluate(() => window.__TAVO_TEST_SEAMS__.terminals.map((p) => p.termId()));
      assert.notEqual(ids[0], ids[1]);
      await paneText(page, (t) => t.trim() !== "", { index: 1, what: "second prompt" });
      await typeInPane(page, "echo right-$((3*3))\r", 1);
      await paneText(page, (t) => t.includes("right-9"), { index: 1, what: "second pane output" });
      assert.doesNotMatch(await page.evaluate(() => window.__TAVO_TEST_SEAMS__.terminals[0].text()), /right-9/);
      const [leftCols, rightCols] = await page.evaluate(() => window.__TAVO_TEST_SEAMS__.terminals.map((p) => p.size()[0]));
      assert.ok(leftCols < cols && rightCols < cols, `split panes are narrower: ${leftCols}, ${rightCols} of ${cols}`);
      await saveScreenshot(page, "terminal-split");

      // The shell of the second pane ends: the pane says so.
      await typeInPane(page, "exit\r", 1);
      await page.getByTestId("terminal-exited").waitFor();

      // A network change drops the session under the open section: it waits for the
      // host; once we are back, the first terminal is attached again.
      const hostId = await page.evaluate(() => window.__TAVO_SHELL__.invoke("list_connected_hosts", {}).then((l) => l[0].host_id));
      await page.evaluate((id) => window.__TAVO_SHELL__.invoke("reset_remote_network_stack", { evictHostId: id }), hostId);
      await page.getByTestId("terminal-waiting").waitFor();
      await connectThroughPage(page, host);
      await page.getByTestId("terminal-waiting").waitFor({ state: "detached" });
      await typeInPane(page, "echo back-$((5*5))\r");
      await paneText(page, (t) => t.includes("back-25"), { what: "output after the host returned" });

      // The host user ends our session: the page says so and shows the devices; connected
      // again, the host's target shows the same terminal.
      await host.kick();
      await page.getByTestId("toast").filter({ hasText: "The host user disconnected this remote control session" }).waitFor();
      await waitFor(async () => (await page.getByTestId("nav-devices").getAttribute("aria-current")) === "page", 10_000, "devices shown");
      await connectThroughPage(page, host);
      await openTerminalSection(page);
      await typeInPane(page, "echo again-$((6*7))\r");
      await paneText(page, (t) => t.includes("back-25") && t.includes("again-42"), { what: "the same terminal after the kick" });
    });
  } finally {
    rmSync(scratchDir, { recursive: true, force: true });
  }
});
