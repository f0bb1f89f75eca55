// Packages the program was opened with, in Debian's chromium: the confirmation names the
// host, its address and the package, and nothing is installed before the user says yes.
// A scripted bridge stands in for the native side (the opening program cannot be a real
// peer here) and records every command.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { bundleTs } from "../unit/loadTs.mjs";

const executablePath = process.env.TAVO_CHROMIUM ?? "/usr/bin/chromium";
let script, context, profile;

const HOSTS = [
  {
    host_id: "host-1",
    host_name: "Phone Lab",
    host_platform: "ios",
    addr: "10.0.0.5:7788",
    connected: true,
    transport_kind: "lan",
    rtt_ms: 3,
    targets: [{ id: "display-0", name: "Main screen", status: "online", resolution: [1080, 2400], capabilities: { node_kind: "android_device" } }],
  },
];

// The bridge: the package names, and the connected hosts given.
const bridge = (hosts) => `
window.__calls = [];
window.__listeners = {};
Object.defineProperty(window, "__TAVO_SHELL__", { value: {
  invoke: async (command, args = {}) => {
    window.__calls.push([command, args]);
    switch (command) {
      case "inspect_local_package": return { package_name: args.path.includes("first") ? "com.example.first" : "com.example.second" };
      case "list_connected_hosts": return ${JSON.stringify(hosts)};
      case "install_local_package_to_remote": return { package_name: "com.example.first", detail: "Success", instant_dedup_hit: false };
      default: throw "unexpected " + command;
    }
  },
  listen: async (event, handler) => { window.__listeners[event] = handler; return 1; },
  unlisten: () => {},
} });`;

before(async () => {
  script = await bundleTs("test/browser/packagePromptPage.mjs", "PromptPage");
  profile = mkdtempSync(join(tmpdir(), "tavo-chromium-"));
  const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--no-default-browser-check"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  context = await chromium.launchPersistentContext(profile, { executablePath, headless: true, args });
});

after(async () => {
  await context?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function promptPage(hosts, selection = { hostId: null, targetId: null }) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.setContent("<div id=root></div>");
  await page.addScriptTag({ content: bridge(hosts) });
  await page.addScriptTag({ content: script });
  await page.evaluate((sel) => (window.__store = PromptPage.mount(document.getElementById("root"), sel, ["/pkgs/first.apk", " /pkgs/first.apk "])), selection);
  page.setDefaultTimeout(10_000);
  return { page, problems };
}

const installs = (page) => page.evaluate(() => window.__calls.filter(([c]) => c === "install_local_package_to_remote").map(([, a]) => a));

test("each package waits for a yes naming host, address and package, then installs with autoLaunch", async () => {
  const { page, problems } = await promptPage(HOSTS);
  const dialog = page.getByTestId("package-opened");
  await dialog.getByText("com.example.first (/pkgs/first.apk)").waitFor();
  await dialog.getByText("It will be installed on Phone Lab (10.0.0.5:7788), on Main screen.").waitFor();
  // Opened again while the first waits: it queues behind it.
  await page.evaluate(() => window.__listeners["remote-package-opened"]({ event: "remote-package-opened", payload: "/pkgs/second.apks" }));
  assert.deepEqual(await installs(page), []);

  await page.getByTestId("package-opened-install").click();
  await dialog.getByText("com.example.second (/pkgs/second.apks)").waitFor();
  assert.deepEqual(await installs(page), [{ hostId: "host-1", targetId: "display-0", packagePath: "/pkgs/first.apk", autoLaunch: true }]);
  assert.deepEqual(await page.evaluate(() => window.__store.state.toasts.map((t) => t.text)), ["Installed com.example.first: Success"]);

  await page.getByTestId("package-opened-skip").click();
  await dialog.waitFor({ state: "detached" });
  assert.equal((await installs(page)).length, 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("with no host connected nothing can be installed until one is", async () => {
  const { page } = await promptPage([]);
  await page.getByTestId("package-opened").getByText("Connect a device to install it on.").waitFor();
  assert.equal(await page.getByTestId("package-opened-install").isDisabled(), true);
  await page.getByTestId("package-opened-skip").click();
  await page.getByTestId("package-opened").waitFor({ state: "detached" });
  assert.deepEqual(await installs(page), []);
  await page.close();
});
