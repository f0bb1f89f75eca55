// The devices section with 1,000 account devices from the test cloud, in one chromium:
// from the moment the page has the `list_cloud_mesh_nodes` answer in hand (parsed) to the
// frame that paints the 1,000 rows, against a minimal Preact page (devices_limit.mjs)
// rendering the same rows from the same answer bytes saved as a static file, measured the
// same way. Each page shows no devices and then the 1,000, in turns: the app as the cloud
// answers its refresh alternately with none and with the list, the limit page after each
// of the app's. Both pages are traced, so each sample also has the main thread's CPU time.
// Prints one JSON line; TAVO_BENCH_PROFILE=<path prefix> also writes a CPU profile of one of
// the app's samples.
//
//   node account_devices.mjs <chromium path> <tavo-remote path> <tavo-test-cloud path> [repetitions]
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, scratch, startProgram, waitFor } from "../test/browser/appHarness.mjs";
import { signInOnPage, startTestCloud } from "../test/browser/testCloud.mjs";
import { instrumentPaint, median, round, samplesOf, serveLimitPage, waitSamples } from "./paintSample.mjs";

const [chromiumPath, bin, cloudBin, repetitionsArg] = process.argv.slice(2);
const REPETITIONS = Number(repetitionsArg ?? 9);
const DEVICES = 1000;
// The first sample of each page is its first list (its code not yet warm); the others count.
const SAMPLES = REPETITIONS + 1;
const EMAIL = "bench@example.test";
const PASSWORD = "Bench-Horse-7";

async function control(cloud, path, body) {
  const reply = await fetch(`http://127.0.0.1:${cloud.info.control_port}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!reply.ok) throw new Error(`${path}: ${reply.status} ${await reply.text()}`);
  return reply.json();
}

/// An account's devices as a fleet would have them: desktops, servers, phones and hosted
/// phones, about a third online; hosted phones ask for a code, so none is dialled.
function fleet(count) {
  const kinds = [
    ["windows_desktop", "windows", "Workstation"],
    ["mac_os_desktop", "macos", "MacBook"],
    ["linux_desktop", "linux", "Desktop"],
    ["linux_server", "linux", "Build server"],
    ["android_device", "android", "Pixel"],
    ["harmony_os_mobile", "harmonyos", "Mate"],
    ["tavo_vm_instance", "android", "Cloud phone"],
  ];
  return Array.from({ length: count }, (_, i) => {
    const [node_kind, os_platform, name] = kinds[i % kinds.length];
    const online = i % 3 === 0;
    const port = online ? 17582 : 0;
    return {
      device_id: `fleet-${String(i).padStart(4, "0")}`,
      display_name: `${name} ${i + 1}${i % 11 === 0 ? " · 研发部" : ""}`,
      os_platform,
      node_kind,
      trp_port: port,
      lan_addrs: online ? [`10.${(i >> 8) & 255}.${i & 255}.7:${port}`] : [],
      requires_pin: node_kind === "tavo_vm_instance" || i % 2 === 0,
    };
  });
}

/// The browser's trace while `body` runs: every process's events.
async function traced(page, body) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  await cdp.send("Tracing.start", {
    categories: "blink.user_timing,devtools.timeline,disabled-by-default-devtools.timeline",
    transferMode: "ReportEvents",
  });
  try {
    await body();
  } finally {
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await complete;
  }
  return events;
}

/// The main thread's CPU time of each sample: the tasks of the thread that marked the
/// sample's answer and paint, their thread time counted for the part of each task between
/// the two marks. Load on the machine stretches a sample's wall time, hardly its CPU time.
function cpuPerSample(events, pageMarks) {
  const answers = events.filter((e) => e.name === "devices-answer" && pageMarks(e));
  const out = [];
  for (const answer of answers.sort((a, b) => a.ts - b.ts)) {
    const painted = events.find((e) => e.name === "devices-painted" && e.pid === answer.pid && e.ts >= answer.ts);
    if (!painted) continue;
    let cpuUs = 0;
    for (const e of events) {
      if (e.ph !== "X" || e.name !== "RunTask" || e.pid !== answer.pid || e.tid !== answer.tid || e.tdur === undefined) continue;
      const from = Math.max(e.ts, answer.ts);
      const to = Math.min(e.ts + e.dur, painted.ts);
      if (to > from) cpuUs += e.tdur * ((to - from) / Math.max(e.dur, 1));
    }
    out.push(cpuUs / 1000);
  }
  return out;
}

/// With TAVO_BENCH_PROFILE set, one warm sample of the app is profiled: from its emptied
/// list after the second sample to the end of the third (a .cpuprofile for Chromium's
/// performance panel).
async function profileThirdSample(page, file) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await waitSamples(page, 2, "profile");
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="account-host"]').length === 0, null, { timeout: 60_000, polling: 20 });
  await cdp.send("Profiler.start");
  await waitSamples(page, 3, "profile");
  writeFileSync(file, JSON.stringify((await cdp.send("Profiler.stop")).profile));
}


const work = scratch("tavo-devices-bench-");
const cloud = await startTestCloud(cloudBin, work.dir, ["--account", `${EMAIL}:${PASSWORD}:Bench Owner`]);
let program;
let browser;
let limitServer;
let result;
try {
  const { base_url: base, authority_pubkey_hex: key, ca_file: ca } = cloud.info;
  const config = join(work.dir, "cloud.json");
  writeFileSync(
    config,
    JSON.stringify({ official_api_url: base, official_cloud_url: base, official_rc_centre_url: base, control_centre_origin: base, authority_pubkey_hex: key, extra_ca_file: ca }),
    { mode: 0o600 },
  );
  // This device is one of the account's 1,000.
  await control(cloud, "/mesh-devices", { email: EMAIL, devices: fleet(DEVICES - 1) });
  program = await startProgram({ bin, name: "devices-bench", args: ["--cloud-config", config] });
  browser = await openPage(program.url, chromiumPath);
  const { page } = browser;
  await page.getByTestId("app-version").waitFor();
  await signInOnPage(page, { email: EMAIL, password: PASSWORD });

  // The answer bytes as the page gets them, kept for the limit page and the cloud's
  // scripted answers.
  let answerBytes = null;
  const takeAnswer = async (response) => {
    if (response.url().endsWith("/__tavo/invoke/list_cloud_mesh_nodes") && response.ok()) {
      const body = await response.body().catch(() => null);
      if (body && JSON.parse(body.toString()).length === DEVICES) answerBytes = body;
    }
  };
  page.on("response", takeAnswer);
  await waitFor(async () => answerBytes, 30_000, `a list of ${DEVICES} devices`);
  // Not read again while the samples are taken.
  page.off("response", takeAnswer);
  const self = (await page.evaluate(() => window.__TAVO_SHELL__.invoke("get_account_session", {}))).device_id;
  const theme = await page.evaluate(() => document.documentElement.dataset.theme ?? "light");

  // The limit page in a tab of its own, on another site (its own renderer process), so
  // that nothing of either page runs on the other's thread.
  await page.goto("about:blank");
  await page.context().addInitScript(instrumentPaint, [
    ["/__tavo/invoke/list_cloud_mesh_nodes", "/answer.json"],
    '[data-testid="account-host"]',
    ["devices-answer", "devices-painted"],
  ]);
  // The list's card is the third of the devices section's five, as in the app, so that
  // its rows are laid out at the same width.
  limitServer = await serveLimitPage({
    script: "devices_limit.mjs",
    styles: ["src/main.css"],
    body: `<div id="root"><div class="main"><main class="section-body"><section class="section devices">
<div class="card"></div><div class="card"></div>
<div class="card" id="devices"><header class="card-head"><h2>Account devices</h2><input type="password"></header></div>
<div class="card"></div><div class="card"></div></section></main></div></div>`,
    answerBytes,
  });
  const limitPage = await page.context().newPage();
  await limitPage.goto(`${limitServer.origin}/?self=${encodeURIComponent(self)}&theme=${theme}`);
  await limitPage.waitForFunction(() => typeof window.__limitTurn === "function");

  // The app, loaded again: its list at start (the first sample), then from its refresh every
  // 5 s the cloud answers alternately no devices and the 1,000. After each of its samples
  // the limit page takes its turn, so that both see the machine alike.
  const list = { status: 200, headers: [["Content-Type", "application/json"]], body: answerBytes.toString() };
  const none = { ...list, body: "[]" };
  await control(cloud, "/script", { route: "GET /v1/mesh/nodes", replies: [list, ...Array.from({ length: REPETITIONS + 2 }, () => [none, list]).flat()] });
  await page.bringToFront();
  await page.goto(`${new URL(program.url).origin}/`);
  const profile = process.env.TAVO_BENCH_PROFILE;
  const profiled = profile ? profileThirdSample(page, `${profile}.page.cpuprofile`) : null;
  const trace = await traced(page, async () => {
    // Each page is the window's front tab while it takes its sample.
    for (let i = 1; i <= SAMPLES; i++) {
      await page.bringToFront();
      await waitSamples(page, i, "the page");
      await limitPage.bringToFront();
      await limitPage.evaluate(() => window.__limitTurn());
    }
  });
  await profiled;
  // The app's renderer marked the first answer; the limit page's (another site) the others.
  const appPid = trace.filter((e) => e.name === "devices-answer").sort((a, b) => a.ts - b.ts)[0]?.pid;
  const appCpuMs = cpuPerSample(trace, (e) => e.pid === appPid).slice(0, SAMPLES);
  const limitCpuMs = cpuPerSample(trace, (e) => e.pid !== appPid).slice(0, SAMPLES);
  // The app may have taken one more sample meanwhile.
  const app = await samplesOf(page, SAMPLES);
  const limit = await samplesOf(limitPage, SAMPLES);

  if (app.rows.some((n) => n !== DEVICES) || limit.rows.some((n) => n !== DEVICES)) throw new Error(`rows: ${app.rows} / ${limit.rows}`);
  if (appCpuMs.length < SAMPLES || limitCpuMs.length < SAMPLES)
    throw new Error(`the trace holds ${appCpuMs.length} and ${limitCpuMs.length} samples, not ${SAMPLES}`);
  // The first sample of each is the page's first list (its code not yet warm); the median
  // of the others is the figure.
  const appMs = median(app.paintedMs.slice(1));
  const limitMs = median(limit.paintedMs.slice(1));
  result = {
    devices: DEVICES,
    answer_bytes: answerBytes.length,
    repetitions: REPETITIONS,
    page_ms: round(appMs),
    limit_ms: round(limitMs),
    ratio: round(appMs / limitMs, 3),
    page_rows_ms: round(median(app.rowsMs.slice(1))),
    limit_rows_ms: round(median(limit.rowsMs.slice(1))),
    // Of the sample's long frames: script, and rendering (from the frame's rendering start).
    page_script_ms: round(median(app.scriptMs.slice(1))),
    limit_script_ms: round(median(limit.scriptMs.slice(1))),
    page_rendering_ms: round(median(app.renderingMs.slice(1))),
    limit_rendering_ms: round(median(limit.renderingMs.slice(1))),
    // The main thread's CPU time from the answer to the painted frame: what the machine's
    // load hardly changes.
    page_cpu_ms: round(median(appCpuMs.slice(1))),
    limit_cpu_ms: round(median(limitCpuMs.slice(1))),
    cpu_ratio: round(median(appCpuMs.slice(1)) / median(limitCpuMs.slice(1)), 3),
    page_cpu_runs_ms: appCpuMs.map((x) => round(x, 1)),
    limit_cpu_runs_ms: limitCpuMs.map((x) => round(x, 1)),
    // The least disturbed sample of each (the benchmarks' rule on a shared machine).
    page_best_ms: round(Math.min(...app.paintedMs.slice(1))),
    limit_best_ms: round(Math.min(...limit.paintedMs.slice(1))),
    page_first_ms: round(app.paintedMs[0]),
    limit_first_ms: round(limit.paintedMs[0]),
    page_runs_ms: app.paintedMs.map((x) => round(x, 1)),
    limit_runs_ms: limit.paintedMs.map((x) => round(x, 1)),
    same_markup: app.markup === limit.markup,
    page_rows_replaced: app.replaced,
    hidden_samples: app.hidden + limit.hidden,
    pair_ratio_median: round(median(app.paintedMs.slice(1).map((x, i) => x / limit.paintedMs[i + 1])), 3),
    // The list's width and height in each page: the same layout.
    page_list_px: app.listSize,
    limit_list_px: limit.listSize,
    problems: browser.problems,
  };
} finally {
  await browser?.close().catch(() => {});
  await program?.stop().catch(() => {});
  limitServer?.close();
  await cloud.stop();
  work.remove();
}
process.stdout.write(`${JSON.stringify(result)}\n`);
