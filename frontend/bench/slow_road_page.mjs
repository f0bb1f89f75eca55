// The live view of the real page on a slow road: the program as controller (started here,
// its page opened in Debian's chromium) connects to the host by its address with the PIN on
// the devices screen and shows its screen on the stage, as a user does; at a fifth of the
// row the user starts a transfer on the transfer screen (a send of upload.bin from the
// local Documents, or a fetch of host.bin from the host's) and goes back to the stage.
// Everything counted is what the page paints: each animation frame after a paint, the
// stamp the host's painter puts in the top-left corner of its screen (a row of black and
// white 24 px blocks with a check, tests/support/x_painter.hpp) is read from the stage's
// canvas; a picture is new when its stamp is. Once a second the status line is noted.
// Prints one JSON line of figures; the status line of every second, and the toasts, go to
// standard error.
//
//   node slow_road_page.mjs <chromium> <tavo-remote> <host address> <PIN> <upload|download>
//                           <row seconds> <controller home> <screen width>
import { openPage, startProgram, waitFor } from "../test/browser/appHarness.mjs";

const [chromiumPath, bin, address, pin, mode, rowSeconds, controllerHome, screenWidth] = process.argv.slice(2);
const ROW_MS = Number(rowSeconds) * 1000;
// A transfer that has not ended this long after it began is given up (the row reports -1).
const TRANSFER_LIMIT_MS = 600_000;
const SLOW = 60_000;

// The page's side: the stamp reader on every animation frame after a paint, the status
// line noted each second and whenever its phase changes, the toasts as they come.
const instrument = (screenWidth) => {
  const BLOCK = 24;
  const STAMP_BITS = 36;
  const CHECK_BITS = 8;
  const MASK = 2 ** STAMP_BITS;
  const checkOf = (stamp) => Number(((BigInt(stamp) * 0x9e3779b97f4a7c15n) & 0xffffffffffffffffn) >> 56n);
  const w = (window.__road = {
    shown: [], // {t, stamp, age}: a new picture, when it was first seen painted
    unread: 0, // painted pictures whose stamp failed its check
    emptyFrames: 0, // frames the stage showed no picture after it had shown one
    emptyWithFps: 0, // of them, with a frame rate in the status line
    status: [], // {t, phase, text}, each second
    phases: [], // {t, phase}, each change
    toasts: [], // {t, text}
  });
  let painted = false;
  for (const name of ["drawImage", "putImageData"]) {
    const original = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const result = original.apply(this, args);
      if (this.canvas?.dataset?.testid === "stage-canvas") painted = true;
      return result;
    };
  }
  const statusLine = () => document.querySelector('[data-testid="stage-status"]');
  const fpsShown = () => statusLine()?.querySelector('[data-testid="stage-fps"]') != null;
  // The stamp of the picture on the canvas: the row of blocks through their middles, at
  // the canvas's scale of the host's screen; null when its check fails.
  const readStamp = (canvas) => {
    const scale = canvas.width / screenWidth;
    const y = Math.floor((BLOCK / 2) * scale);
    const width = Math.min(canvas.width, Math.ceil((STAMP_BITS + CHECK_BITS) * BLOCK * scale) + 1);
    const row = canvas.getContext("2d").getImageData(0, y, width, 1).data;
    let stamp = 0;
    let check = 0;
    let empty = true;
    for (let bit = 0; bit < STAMP_BITS + CHECK_BITS; bit++) {
      const x = Math.floor((bit * BLOCK + BLOCK / 2) * scale) * 4;
      if (row[x + 3] !== 0) empty = false;
      const on = 0.299 * row[x] + 0.587 * row[x + 1] + 0.114 * row[x + 2] >= 128;
      if (!on) continue;
      if (bit < STAMP_BITS) stamp += 2 ** bit;
      else check |= 1 << (bit - STAMP_BITS);
    }
    if (empty) return { empty: true };
    return { empty: false, stamp: check === checkOf(stamp) ? stamp : null };
  };
  let last = null;
  const onStage = () => document.querySelector('[data-testid="nav-stage"][aria-current="page"]') != null;
  // The stage shows no picture after it had shown one (off the stage nothing is expected).
  const emptySeen = () => {
    if (w.shown.length === 0 || !onStage()) return;
    w.emptyFrames += 1;
    if (fpsShown()) w.emptyWithFps += 1;
  };
  const look = () => {
    const canvas = document.querySelector('[data-testid="stage-canvas"]');
    if (!canvas || canvas.width === 0 || canvas.height === 0) return emptySeen();
    const read = readStamp(canvas);
    if (read.empty) return emptySeen();
    if (read.stamp === null) {
      w.unread += 1;
      return;
    }
    if (read.stamp === last) return;
    last = read.stamp;
    w.shown.push({ t: performance.now(), stamp: read.stamp, age: (((Date.now() - read.stamp) % MASK) + MASK) % MASK });
  };
  // Each animation frame that follows a paint of the stage.
  const onFrame = () => {
    requestAnimationFrame(onFrame);
    if (!painted) return;
    painted = false;
    if (onStage()) look();
  };
  requestAnimationFrame(onFrame);
  // Once a second, painted or not: the status line, and whether the stage is empty (a
  // canvas cleared or gone shows no paint of its own).
  setInterval(() => {
    const s = statusLine();
    w.status.push({ t: performance.now(), onStage: onStage(), phase: s?.dataset.phase ?? "", text: s?.innerText.replace(/\s+/g, " ").trim() ?? "" });
    if (onStage()) look();
  }, 1000);
  new MutationObserver(() => {
    const phase = statusLine()?.dataset.phase ?? "";
    if (w.phases[w.phases.length - 1]?.phase !== phase) w.phases.push({ t: performance.now(), phase });
    const seen = new Set(w.toasts.map((x) => x.text));
    for (const toast of document.querySelectorAll('[data-testid="toast"]')) {
      const text = toast.textContent.trim();
      if (!seen.has(text)) {
        w.toasts.push({ t: performance.now(), text });
        seen.add(text);
      }
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
};

const log = (line) => process.stderr.write(`${line}\n`);
const controller = await startProgram({ bin, name: "road-controller", env: { HOME: controllerHome } });
const browser = await openPage(controller.url, chromiumPath, { width: 1600, height: 1000 });
const { page } = browser;
let figures;
try {
  page.setDefaultTimeout(SLOW);
  // The page's commands to the program that took long, and every one of its live view's,
  // with when they left and how long their answer took: to the log.
  const leftAt = new Map();
  let nodeStart = Date.now();
  page.on("request", (request) => leftAt.set(request, Date.now()));
  page.on("requestfailed", (request) => leftAt.delete(request));
  page.on("requestfinished", async (request) => {
    const command = /\/__tavo\/invoke\/([a-z0-9_]+)/.exec(request.url())?.[1];
    const left = leftAt.get(request);
    leftAt.delete(request);
    if (!command || left === undefined) return;
    const ms = Date.now() - left;
    if (ms < 1000 && !/stream|frame_ws|keyframe/.test(command)) return;
    const response = await request.response().catch(() => null);
    const refused = response && !response.ok() ? ` (refused, ${response.status()}: ${(await response.text().catch(() => "")).slice(0, 200)})` : "";
    log(`command ${((left - nodeStart) / 1000).toFixed(1)} s: ${command} answered in ${ms} ms${refused}`);
  });
  await page.getByTestId("app-version").waitFor();
  await page.evaluate(instrument, Number(screenWidth));
  const now = () => page.evaluate(() => performance.now());

  // The devices screen: the host's address and PIN typed, connect; the page shows the stage.
  await page.getByTestId("nav-devices").click();
  await page.getByTestId("connect-addr").pressSequentially(address);
  await page.getByTestId("connect-pin").pressSequentially(pin);
  await page.getByTestId("connect-submit").click();
  await waitFor(async () => (await page.getByTestId("nav-stage").getAttribute("aria-current")) === "page", SLOW, "the stage shown");
  const start = await now();
  nodeStart = Date.now();
  log(`connected; the row runs ${ROW_MS / 1000} s`);

  // At a fifth of the row, the transfer from the transfer screen, then back to the stage.
  await page.waitForTimeout(Math.max(0, start + ROW_MS / 5 - (await now())));
  await page.getByTestId("nav-transfer").click();
  const picker = page.getByTestId("target-picker");
  await picker.locator("option").nth(1).waitFor({ state: "attached" });
  if ((await picker.inputValue()) === "") await picker.selectOption({ index: 1 });
  // The host's Documents listed first (a file sent before goes to the host's default folder).
  const hostFile = page.locator('[data-testid="remote-entry"][data-name="host.bin"]');
  await hostFile.waitFor({ timeout: SLOW });
  const action =
    mode === "upload"
      ? page.locator('[data-testid="local-entry"][data-name="upload.bin"]').getByTestId("local-file-action")
      : hostFile.getByTestId("remote-file-action");
  await action.waitFor();
  const began = await now();
  await action.click();
  await page.getByTestId("nav-stage").click();
  await waitFor(async () => (await page.getByTestId("nav-stage").getAttribute("aria-current")) === "page", SLOW, "the stage shown again");
  const back = await now();
  log(`transfer ${mode} started at ${((began - start) / 1000).toFixed(1)} s, the stage back ${((back - began) / 1000).toFixed(1)} s later`);

  // Until the transfer's toast says it ended (or it is given up) and the row is over.
  const done = mode === "upload" ? "File sent:" : "File saved:";
  let ended = null;
  for (;;) {
    const t = await now();
    if (ended === null) {
      const toast = await page.evaluate(
        ([done, after]) => window.__road.toasts.find((x) => x.t >= after && x.text.includes(done))?.t ?? null,
        [done, began],
      );
      if (toast !== null) ended = toast;
    }
    if ((ended !== null || t - began > TRANSFER_LIMIT_MS) && t - start >= ROW_MS) break;
    await page.waitForTimeout(500);
  }
  const end = await now();
  const road = await page.evaluate(() => window.__road);
  figures = summarise(road, { start, began, back, ended, end });
  for (const s of road.status) log(`status ${((s.t - start) / 1000).toFixed(0)} s${s.onStage ? "" : " (off the stage)"}: [${s.phase}] ${s.text}`);
  for (const x of road.toasts) log(`toast ${((x.t - start) / 1000).toFixed(1)} s: ${x.text}`);
  for (const x of road.phases) log(`phase ${((x.t - start) / 1000).toFixed(1)} s: ${x.phase}`);
  log(`problems: ${JSON.stringify(browser.problems)}`);
} finally {
  await browser.close();
  await controller.stop();
}
console.log(JSON.stringify(figures));

function summarise(road, { start, began, back, ended, end }) {
  const shown = road.shown.filter((s) => s.t >= start && s.t <= end);
  const during = { from: back, to: ended ?? end };
  const count = (from, to) => shown.filter((s) => s.t >= from && s.t < to).length;
  // The least count of new pictures in any 10 s window (1 s steps) within [from, to), per
  // second; the rate over the span when it is shorter than 10 s.
  const leastPer10s = (from, to) => {
    if (to - from < 10_000) return to > from ? (count(from, to) * 1000) / (to - from) : -1;
    let least = Infinity;
    for (let at = from; at + 10_000 <= to; at += 1000) least = Math.min(least, count(at, at + 10_000) / 10);
    return least;
  };
  // The longest wait between new pictures within [from, to), counting its two ends.
  const longestGap = (from, to) => {
    let prev = from;
    let gap = 0;
    for (const s of shown) {
      if (s.t < from || s.t >= to) continue;
      gap = Math.max(gap, s.t - prev);
      prev = s.t;
    }
    return Math.max(gap, to - prev) / 1000;
  };
  const firstBack = shown.find((s) => s.t >= back);
  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const pct = (xs, p) => (xs.length ? sorted(xs)[Math.min(xs.length - 1, Math.floor(p * xs.length))] : -1);
  const fpsOf = (s) => Number(/(\d+(?:\.\d+)?) fps/.exec(s.text)?.[1] ?? NaN);
  const onStage = road.status.filter((s) => s.onStage && s.t >= start);
  const fpsAll = onStage.map(fpsOf).filter((x) => !Number.isNaN(x));
  const fpsDuring = onStage.filter((s) => s.t >= during.from && s.t < during.to).map(fpsOf).filter((x) => !Number.isNaN(x));
  const heldEntries = road.phases.filter((p, i) => p.phase === "held" && road.phases[i - 1]?.phase !== "held" && p.t >= start).length;
  const ages = shown.filter((s) => s.t - start >= 10_000).map((s) => s.age);
  const seconds = (end - start) / 1000;
  return {
    row_s: seconds,
    pictures: shown.length,
    fps: shown.length / seconds,
    fps_min10s: leastPer10s(start + 10_000, end),
    fps_before: leastPer10s(start + 10_000 > began ? start : start + 10_000, began),
    fps_during: (count(during.from, during.to) * 1000) / Math.max(1, during.to - during.from),
    // From the stage's return (its view starting again), and from its first new picture.
    fps_min10s_during: leastPer10s(during.from, during.to),
    fps_min10s_during_shown: firstBack ? leastPer10s(firstBack.t, during.to) : -1,
    gap_during_s: longestGap(during.from, during.to),
    gap_during_shown_s: firstBack ? longestGap(firstBack.t, during.to) : -1,
    gap_s: longestGap(start + 10_000, end),
    away_s: (back - began) / 1000,
    first_after_back_s: firstBack ? (firstBack.t - back) / 1000 : -1,
    transfer_s: ended === null ? -1 : (ended - began) / 1000,
    age_p50_ms: pct(ages, 0.5),
    age_p95_ms: pct(ages, 0.95),
    unread: road.unread,
    empty_frames: road.emptyFrames,
    empty_with_fps: road.emptyWithFps,
    held_shown: heldEntries,
    held_seconds: onStage.filter((s) => s.phase === "held").length,
    status_fps_min: fpsAll.length ? sorted(fpsAll)[0] : -1,
    status_fps_median: pct(fpsAll, 0.5),
    status_fps_min_during: fpsDuring.length ? sorted(fpsDuring)[0] : -1,
    status_fps_median_during: pct(fpsDuring, 0.5),
  };
}
