// `cat` of a 16 MiB file in a host's terminal into the page's xterm.js pane, against
// Terminal.write taking the same bytes straight in the same pane, same page and run; then
// the page's CPU time over 10 s with the terminal open and idle. Prints one JSON line.
//
//   node terminal.mjs <chromium path> <tavo-remote path> <host address> <host PIN>
import { rmSync, writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, startProgram } from "../test/browser/appHarness.mjs";
import { connectThroughPage, openTerminalSection, paneText, typeInPane } from "../test/browser/terminalHost.mjs";
import { chromiumTicks } from "./procCpu.mjs";

const [chromiumPath, bin, address, pin] = process.argv.slice(2);
const MIB = 1 << 20;
const SIZE = 16 * MIB;
const IDLE_MS = 10_000;

// Log-like lines of printable text, the same generator here and in the page; `crlf` gives
// what the host's terminal turns each line end into.
function lines(size, crlf) {
  const out = new Uint8Array(size + (crlf ? Math.ceil(size / 39) + 1 : 0));
  let at = 0;
  let written = 0;
  for (let n = 0; written < size; n++) {
    const width = 40 + (n % 60);
    for (let i = 0; i < width - 1 && written < size - 1; i++, written++) out[at++] = 33 + ((n * 7 + i * 13) % 94);
    if (crlf) out[at++] = 13;
    out[at++] = 10;
    written++;
  }
  return out.subarray(0, at);
}

const work = mkdtempSync(join(tmpdir(), "tavo-term-bench-"));
const file = join(work, "cat.txt");
writeFileSync(file, lines(SIZE, false));
const expected = lines(SIZE, true).length;

const controller = await startProgram({ bin, name: "controller" });
const browser = await openPage(controller.url, chromiumPath);
const { page } = browser;
let result;
try {
  await page.getByTestId("app-version").waitFor();
  await connectThroughPage(page, { address, pin });
  await openTerminalSection(page);
  await paneText(page, (t) => t.trim() !== "", { what: "a prompt" });

  // Through the host: from the Enter key to the last byte drawn in the pane.
  await typeInPane(page, `cat ${file}`);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const before = await page.evaluate(() => window.__TAVO_TEST_SEAMS__.terminals[0].drawnBytes());
  await page.evaluate(() => (window.__catStart = performance.now()));
  await page.keyboard.press("Enter");
  const paneMs = await page.evaluate(
    ({ until }) =>
      new Promise((resolve) => {
        const probe = window.__TAVO_TEST_SEAMS__.terminals[0];
        const check = () => (probe.drawnBytes() >= until ? resolve(performance.now() - window.__catStart) : setTimeout(check, 2));
        check();
      }),
    { until: before + expected },
  );

  // Straight into the same pane: the same bytes, one write.
  const made = await page.evaluate(`(window.__catBytes = (${lines.toString()})(${SIZE}, true)).length`);
  if (made !== expected) throw new Error(`the page made ${made} bytes, not ${expected}`);
  const directMs = await page.evaluate(async () => {
    const start = performance.now();
    await window.__TAVO_TEST_SEAMS__.terminals[0].write(window.__catBytes);
    return performance.now() - start;
  });

  // Idle: the terminal open and polling, nothing printed.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
  const hz = 100;
  const t0 = chromiumTicks();
  await new Promise((r) => setTimeout(r, IDLE_MS));
  const idleCpuPct = ((chromiumTicks() - t0) / hz / (IDLE_MS / 1000)) * 100;

  const mibs = (ms) => expected / MIB / (ms / 1000);
  result = {
    bytes: expected,
    pane_ms: Math.round(paneMs),
    direct_ms: Math.round(directMs),
    pane_mib_s: Number(mibs(paneMs).toFixed(2)),
    direct_mib_s: Number(mibs(directMs).toFixed(2)),
    ratio: Number((directMs / paneMs).toFixed(3)),
    idle_cpu_pct: Number(idleCpuPct.toFixed(2)),
    problems: browser.problems,
  };
} finally {
  await browser.close();
  await controller.stop();
  rmSync(work, { recursive: true, force: true });
}
process.stdout.write(`${JSON.stringify(result)}\n`);
