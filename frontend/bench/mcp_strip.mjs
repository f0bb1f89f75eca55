// The main window's strip of agents' control states with 64 hosts, in one chromium: from
// the moment the page has the `get_mcp_control_states` answer in hand (parsed) to the frame
// that paints the 64 rows, against a minimal Preact page (mcp_strip_limit.mjs) rendering
// the same rows from the same answer bytes saved as a static file, measured the same way
// (paintSample.mjs). The app is the real program's page; its 2 s reads are answered with
// no states, and with the 64 when the app's turn comes (a program reaches 64 held hosts
// only with 64 hosts connected). The pages take turns, each the window's front tab while
// it takes its sample. Prints one JSON line.
//
//   node mcp_strip.mjs <chromium path> <tavo-remote path> [repetitions]
import { openPage, startProgram } from "../test/browser/appHarness.mjs";
import { instrumentPaint, median, round, samplesOf, serveLimitPage, waitSamples } from "./paintSample.mjs";

const [chromiumPath, bin, repetitionsArg] = process.argv.slice(2);
const REPETITIONS = Number(repetitionsArg ?? 9);
const HOSTS = 64;
// The first sample of each page is its first strip (its code not yet warm); the others count.
const SAMPLES = REPETITIONS + 1;
const ROW = '[data-testid="mcp-state"]';
const ANSWER_PATH = "/__tavo/invoke/get_mcp_control_states";

/// 64 hosts as the engine lists them: agents operating or working in the background under
/// leases, some paused by the human.
function states(count) {
  const modes = ["operate", "background", "operate", "view"];
  return Array.from({ length: count }, (_, i) => {
    const paused = i % 5 === 0;
    const mode = modes[i % modes.length];
    return {
      host_id: `tcremote-${(0x3a0000000000 + i * 7919).toString(16).padStart(12, "0")}`,
      mode,
      mode_lease_remaining_ms: i % 3 === 0 ? null : 30_000 + i * 1_250,
      paused,
      holder: paused ? "human" : mode === "view" ? "none" : "agent",
      epoch: 1 + (i % 9),
    };
  });
}

const answerBytes = Buffer.from(JSON.stringify(states(HOSTS)));
let program;
let browser;
let limitServer;
let result;
try {
  program = await startProgram({ bin, name: "mcp-strip-bench" });
  browser = await openPage(program.url, chromiumPath);
  const { page } = browser;
  const context = page.context();
  await context.addInitScript(instrumentPaint, [[ANSWER_PATH, "/answer.json"], ROW, ["mcp-answer", "mcp-painted"]]);
  // The app's reads: no states, but the 64 once each time the app's turn is armed.
  let armed = false;
  await context.route(`**${ANSWER_PATH}`, (route) => {
    const body = armed ? answerBytes.toString() : "[]";
    armed = false;
    return route.fulfill({ status: 200, contentType: "application/json", body });
  });
  await page.reload();
  await page.getByTestId("mcp-strip-empty").waitFor();
  const theme = await page.evaluate(() => document.documentElement.dataset.theme ?? "light");

  // The limit page in a tab of its own, on another site (its own renderer process).
  limitServer = await serveLimitPage({
    script: "mcp_strip_limit.mjs",
    styles: ["src/main.css", "src/screens/mcp/mcp.css"],
    body: `<div id="root"><div class="main"><header class="topbar"><strong>TaVo Remote</strong></header><nav class="sections"></nav>
<div id="strip"></div><main class="section-body"></main></div></div>`,
    answerBytes,
  });
  const limitPage = await context.newPage();
  await limitPage.goto(`${limitServer.origin}/?theme=${theme}`);
  await limitPage.waitForFunction(() => typeof window.__limitTurn === "function");

  for (let i = 1; i <= SAMPLES; i++) {
    await page.bringToFront();
    armed = true;
    await waitSamples(page, i, "the page");
    // Its strip empty again before the other page takes its turn.
    await page.getByTestId("mcp-strip-empty").waitFor({ timeout: 10_000 });
    await limitPage.bringToFront();
    await limitPage.evaluate(() => window.__limitTurn());
  }
  const app = await samplesOf(page, SAMPLES);
  const limit = await samplesOf(limitPage, SAMPLES);
  if (app.rows.some((n) => n !== HOSTS) || limit.rows.some((n) => n !== HOSTS)) throw new Error(`rows: ${app.rows} / ${limit.rows}`);
  const appMs = median(app.paintedMs.slice(1));
  const limitMs = median(limit.paintedMs.slice(1));
  result = {
    hosts: HOSTS,
    answer_bytes: answerBytes.length,
    repetitions: REPETITIONS,
    page_ms: round(appMs),
    limit_ms: round(limitMs),
    ratio: round(appMs / limitMs, 3),
    pair_ratio_median: round(median(app.paintedMs.slice(1).map((x, i) => x / limit.paintedMs[i + 1])), 3),
    page_rows_ms: round(median(app.rowsMs.slice(1))),
    limit_rows_ms: round(median(limit.rowsMs.slice(1))),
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
    problems: browser.problems,
  };
} finally {
  await browser?.close().catch(() => {});
  await program?.stop().catch(() => {});
  limitServer?.close();
}
process.stdout.write(`${JSON.stringify(result)}\n`);
