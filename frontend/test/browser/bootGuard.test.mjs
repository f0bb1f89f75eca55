// The boot guard in Debian's chromium with Playwright's clock. The program's native side
// never offers a hot bundle, so a scripted bridge stands in for it here: it offers one
// (or not) and records every command the page invokes. The page is this front-end's own
// build, served from memory.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const frontend = fileURLToPath(new URL("../..", import.meta.url));
const executablePath = process.env.TAVO_CHROMIUM ?? "/usr/bin/chromium";
const ORIGIN = "http://tavo.test";
const HOT = `${ORIGIN}/hot/9.9.9`;

let dist;
let crashingDist;
let browser;

// The same application whose root component throws while rendering.
function crashingApp() {
  return {
    name: "crashing-app",
    enforce: "pre",
    load(id) {
      if (id.endsWith("/src/App.tsx")) {
        return 'export function App() { throw new Error("view exploded"); }';
      }
      return null;
    },
  };
}

// The shell's bridge, scripted: commands go to the test through a fetch it answers.
const FAKE_BRIDGE = `
Object.defineProperty(window, "__TAVO_SHELL__", { value: Object.freeze({
  invoke: async (command, args = {}) => {
    const reply = await fetch("/__fake/invoke/" + encodeURIComponent(command), { method: "POST", body: JSON.stringify(args) });
    if (!reply.ok) throw new Error(await reply.text());
    return reply.json();
  },
  listen: async () => 1,
  unlisten: () => {},
}) });`;

before(async () => {
  dist = mkdtempSync(join(tmpdir(), "tavo-boot-dist-"));
  await build({ root: frontend, logLevel: "silent", build: { outDir: dist, emptyOutDir: true } });
  crashingDist = mkdtempSync(join(tmpdir(), "tavo-boot-crash-"));
  await build({
    root: frontend,
    logLevel: "silent",
    plugins: [crashingApp()],
    build: { outDir: crashingDist, emptyOutDir: true },
  });
  const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-extensions"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath, headless: true, args });
});

after(async () => {
  await browser?.close();
  rmSync(dist, { recursive: true, force: true });
  rmSync(crashingDist, { recursive: true, force: true });
});

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".svg": "image/svg+xml" };

/**
 * Opens the page with the scripted native side. `descriptors` are answered to
 * get_hot_ui_boot_descriptor in turn (the last one repeats); `hot` maps paths under
 * the hot bundle to their bodies (missing: 404).
 */
async function openPage({ descriptors, hot = {}, builtIn = dist }) {
  // A context of its own: the clock belongs to the context.
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const calls = [];
  let loads = 0;
  page.on("load", () => loads++);
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/__tavo/bridge.js") return route.fulfill({ contentType: "text/javascript", body: FAKE_BRIDGE });
    if (url.pathname.startsWith("/__fake/invoke/")) {
      const command = decodeURIComponent(url.pathname.slice("/__fake/invoke/".length));
      calls.push([command, JSON.parse(route.request().postData() || "{}")]);
      const answers = {
        get_hot_ui_boot_descriptor: () => descriptors[Math.min(calls.filter(([c]) => c === command).length, descriptors.length) - 1],
        "plugin:app|name": () => "TaVo Remote",
        "plugin:app|version": () => "0.1.8",
        "plugin:app|identifier": () => "com.tavovm.remote",
      };
      return route.fulfill({ contentType: "application/json", body: JSON.stringify(answers[command]?.() ?? null) });
    }
    if (url.pathname.startsWith("/hot/9.9.9/")) {
      const path = url.pathname.slice("/hot/9.9.9/".length);
      const body = typeof hot === "function" ? hot(path) : hot[path];
      if (body === undefined) return route.fulfill({ status: 404, body: "not found" });
      return route.fulfill({ contentType: TYPES[extname(url.pathname)], body });
    }
    const file = join(builtIn, url.pathname === "/" ? "index.html" : url.pathname);
    if (!existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ contentType: TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
  });
  await page.clock.install();
  await page.goto(`${ORIGIN}/`);
  return { page, calls, loads: () => loads };
}

const active = {
  active: true,
  version: "9.9.9",
  nativeVersion: "0.1.8.0065",
  baseUrl: `${HOT}/`,
  entryJs: "/assets/entry.js",
  cssFiles: ["assets/hot.css", "/assets/more.css"],
};
const inactive = { active: false, version: "0.1.8.0065", nativeVersion: "0.1.8.0065", baseUrl: "", entryJs: "", cssFiles: [] };
const reports = (calls) => calls.filter(([c]) => c === "report_hot_ui_boot_failure").map(([, a]) => a);
const fromFolder = (folder) => (path) => (existsSync(join(folder, path)) ? readFileSync(join(folder, path), "utf8") : undefined);
const builtInShown = (page) => page.getByTestId("app-version").waitFor();

test("a hot bundle that never confirms: one watchdog report at 8 s, then a reload into the built-in bundle", async () => {
  const { page, calls, loads } = await openPage({
    descriptors: [active, inactive],
    hot: { "assets/entry.js": "window.__hotRanAt = Date.now();", "assets/hot.css": "", "assets/more.css": "" },
  });
  // The watchdog starts just before the entry is imported: stop the page's clock two
  // seconds after the entry ran, then move it by hand (7 s: quiet; 8 s: fired).
  const ranAt = await (await page.waitForFunction(() => window.__hotRanAt)).jsonValue();
  await page.clock.pauseAt(ranAt + 2000);
  assert.equal(await page.locator("link[data-tavo-hot-ui='9.9.9']").count(), 2);
  assert.equal(await page.evaluate(() => window.__TAVO_HOT_UI_CONFIRMED__), false);
  await page.clock.runFor(5000);
  assert.deepEqual(reports(calls), []);
  assert.equal(loads(), 1);
  await page.clock.runFor(1000);
  // The reloaded page runs on a flowing clock again.
  await page.clock.resume();
  await builtInShown(page);
  assert.deepEqual(reports(calls), [{ version: "9.9.9", reason: "watchdog_8s_timeout" }]);
  assert.equal(loads(), 2);
  assert.equal(await page.locator("link[data-tavo-hot-ui]").count(), 0);
  await page.context().close();
});

test("a hot bundle that fails to import: its styles go, one report, the built-in bundle without a reload", async () => {
  const { page, calls, loads } = await openPage({ descriptors: [active], hot: { "assets/hot.css": "", "assets/more.css": "" } });
  await builtInShown(page);
  assert.equal(await page.locator("link[data-tavo-hot-ui]").count(), 0);
  assert.equal(await page.evaluate(() => window.__TAVO_ACTIVE_HOT_UI_VERSION__), undefined);
  const sent = reports(calls);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].version, "9.9.9");
  assert.match(sent[0].reason, /entry\.js/);
  // The watchdog was cancelled: nothing more after its time.
  await page.clock.runFor(10000);
  assert.equal(reports(calls).length, 1);
  assert.equal(loads(), 1);
  await page.context().close();
});

test("a hot bundle that renders confirms itself; the watchdog then stays quiet", async () => {
  // This front-end's own build, offered as the hot bundle by its entry description.
  const entry = JSON.parse(readFileSync(join(dist, "tavo-ui-entry.json"), "utf8"));
  const { page, calls, loads } = await openPage({
    descriptors: [{ ...active, entryJs: entry.entryJs, cssFiles: entry.cssFiles }],
    hot: fromFolder(dist),
  });
  await builtInShown(page);
  // The next animation frame, then 150 ms (the clock flows: it may have passed already
  // while the page was looked at on a loaded machine).
  await page.clock.runFor(200);
  await page.waitForFunction(() => window.__TAVO_HOT_UI_CONFIRMED__ === true);
  assert.deepEqual(calls.filter(([c]) => c === "confirm_hot_ui_healthy"), [["confirm_hot_ui_healthy", { version: "9.9.9" }]]);
  // Loading the application does not run the boot script again.
  assert.equal(await page.locator("link[data-tavo-hot-ui='9.9.9']").count(), entry.cssFiles.length);
  assert.equal(calls.filter(([c]) => c === "get_hot_ui_boot_descriptor").length, 1);
  await page.clock.runFor(9000);
  assert.deepEqual(reports(calls), []);
  assert.equal(loads(), 1);
  await page.context().close();
});

test("an active descriptor without an entry: the built-in bundle and no report", async () => {
  const { page, calls } = await openPage({ descriptors: [{ ...active, entryJs: "" }] });
  await builtInShown(page);
  await page.clock.runFor(9000);
  assert.deepEqual(reports(calls), []);
  assert.equal(await page.locator("link[data-tavo-hot-ui]").count(), 0);
  await page.context().close();
});

test("a hot bundle that crashes while rendering: one report with the error, then a reload", async () => {
  const entry = JSON.parse(readFileSync(join(crashingDist, "tavo-ui-entry.json"), "utf8"));
  const { page, calls, loads } = await openPage({
    descriptors: [{ ...active, entryJs: entry.entryJs, cssFiles: entry.cssFiles }, inactive],
    hot: fromFolder(crashingDist),
  });
  await builtInShown(page);
  assert.deepEqual(reports(calls), [{ version: "9.9.9", reason: "view exploded" }]);
  assert.equal(loads(), 2);
  assert.deepEqual(calls.filter(([c]) => c === "confirm_hot_ui_healthy"), []);
  await page.context().close();
});

test("the built-in bundle crashing while rendering shows the error and a reload button", async () => {
  const { page, calls, loads } = await openPage({ descriptors: [inactive], builtIn: crashingDist });
  const fatal = page.getByTestId("fatal-error");
  await fatal.waitFor();
  assert.match(await fatal.textContent(), /view exploded/);
  await page.getByRole("button", { name: "Reload App" }).click();
  await page.waitForFunction(() => document.readyState === "complete");
  await fatal.waitFor();
  assert.equal(loads(), 2);
  assert.deepEqual(reports(calls), []);
  await page.context().close();
});
