// The apps and transfer screens against a real host: files pushed and pulled through the
// page with their digests checked by sha256sum on both sides, a package built by aapt
// inspected, staged and offered to the host (which refuses installs), the apps the host
// lists, and refusals shown as their mapped messages.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openPage, saveScreenshot, scratch, startHost, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";

const FRAMEWORK_RES = "/usr/share/android-framework-res/framework-res.apk";
// What the page shows for the host's refusal "CAPABILITY_UNSUPPORTED: ...".
const UNSUPPORTED = "The host's platform does not offer this";

const sha256 = (path) => execFileSync("sha256sum", [path]).toString().split(" ")[0];
const hasProgram = (name) => {
  try {
    execFileSync("which", [name], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};

/// A package built by aapt (null when aapt or the framework resources are missing).
function aaptPackage(dir) {
  if (!hasProgram("aapt") || !existsSync(FRAMEWORK_RES)) return null;
  const src = join(dir, "apk-src");
  mkdirSync(join(src, "res/values"), { recursive: true });
  writeFileSync(
    join(src, "AndroidManifest.xml"),
    '<manifest xmlns:android="http://schemas.android.com/apk/res/android" package="com.example.xfer" ' +
      'android:versionCode="3" android:versionName="1.2.3"><application android:label="@string/app_name">' +
      '<activity android:name=".Main"><intent-filter><action android:name="android.intent.action.MAIN"/>' +
      '<category android:name="android.intent.category.LAUNCHER"/></intent-filter></activity></application></manifest>',
  );
  writeFileSync(join(src, "res/values/strings.xml"), '<resources><string name="app_name">Xfer Demo</string></resources>');
  const out = join(dir, "xfer-demo.apk");
  execFileSync("aapt", ["package", "-f", "-M", join(src, "AndroidManifest.xml"), "-S", join(src, "res"), "-I", FRAMEWORK_RES, "-F", out]);
  return out;
}

let work, host, controller, browser, page, hostDocs, localDocs, apk;

before(async () => {
  const { bin, chromiumPath } = testEnvironment();
  work = scratch("tavo-xfer-");
  // Each program browses its own home's Documents.
  hostDocs = join(work.dir, "host-home", "Documents");
  localDocs = join(work.dir, "controller-home", "Documents");
  mkdirSync(hostDocs, { recursive: true });
  mkdirSync(localDocs, { recursive: true });
  writeFileSync(join(localDocs, "send.bin"), randomBytes(2_500_000));
  writeFileSync(join(hostDocs, "fetch.bin"), randomBytes(1_500_000));
  apk = aaptPackage(work.dir);
  host = await startHost({ bin, env: { HOME: join(work.dir, "host-home") } });
  controller = await startProgram({ bin, name: "controller", env: { HOME: join(work.dir, "controller-home") } });
  browser = await openPage(controller.url, chromiumPath);
  page = browser.page;
  await page.getByTestId("app-version").waitFor();
  await page.evaluate(
    ({ addr, pin }) => window.__TAVO_SHELL__.invoke("connect_remote_host", { addr, securityPin: pin, remember: false }),
    { addr: host.address, pin: host.pin },
  );
});

after(async () => {
  await browser?.close();
  await controller?.stop();
  await host?.stop();
  work?.remove();
});

const toastWith = (text) => page.getByTestId("toast").filter({ hasText: text }).first();

async function chooseHost() {
  await page.getByTestId("target-picker").locator("option").nth(1).waitFor({ state: "attached" });
  await page.getByTestId("target-picker").selectOption({ index: 1 });
}

test("a file sent to the host and one fetched from it arrive whole", async () => {
  await page.getByTestId("nav-transfer").click();
  await chooseHost();
  // The host's Documents listed first: a file sent before the remote pane shows a folder
  // goes to the host's default folder.
  const fetch = page.locator('[data-testid="remote-entry"][data-name="fetch.bin"]');
  await fetch.waitFor({ timeout: 30_000 });
  const send = page.locator('[data-testid="local-entry"][data-name="send.bin"]');
  await send.getByTestId("local-file-action").click();
  await toastWith("File sent:").waitFor();
  const sent = join(hostDocs, "send.bin");
  await waitFor(() => existsSync(sent), 30_000, "the sent file on the host");
  assert.equal(sha256(sent), sha256(join(localDocs, "send.bin")));
  await page.locator('[data-testid="remote-entry"][data-name="send.bin"]').waitFor();
  await page.locator('[data-testid="job"][data-kind="push"][data-state="done"]').waitFor();

  await fetch.getByTestId("remote-file-action").click();
  await toastWith("File saved:").waitFor();
  const fetched = join(localDocs, "fetch.bin");
  await waitFor(() => existsSync(fetched), 30_000, "the fetched file here");
  assert.equal(sha256(fetched), sha256(join(hostDocs, "fetch.bin")));
  await page.locator('[data-testid="local-entry"][data-name="fetch.bin"]').waitFor();
  await page.locator('[data-testid="job"][data-kind="pull"][data-state="done"]').waitFor();
  await saveScreenshot(page, "transfer");
});

test("folders are made and deleted on both sides", async () => {
  for (const [side, docs] of [["local", localDocs], ["remote", hostDocs]]) {
    await page.getByTestId(`${side}-new-folder`).fill("made here");
    await page.getByTestId(`${side}-create`).click();
    const entry = page.locator(`[data-testid="${side}-entry"][data-name="made here"]`);
    await entry.waitFor();
    assert.ok(existsSync(join(docs, "made here")), side);
    await entry.getByTestId(`${side}-delete`).click();
    await entry.getByTestId(`${side}-delete-confirm`).click();
    await entry.waitFor({ state: "detached" });
    assert.ok(!existsSync(join(docs, "made here")), side);
  }
});

test("a typed package path is inspected, and the host's refusal to install shows its message", async (t) => {
  if (!apk) return t.skip("aapt or android-framework-res not installed");
  await page.getByTestId("nav-transfer").click();
  await page.getByTestId("package-path").fill(`  ${apk} `);
  await page.getByTestId("package-inspect").click();
  await page.getByTestId("package-name").filter({ hasText: "com.example.xfer" }).waitFor();
  await page.getByTestId("package-install").click();
  await toastWith(UNSUPPORTED).waitFor();
  await page.locator('[data-testid="job"][data-kind="install"][data-state="failed"]').waitFor();
  const texts = await page.getByTestId("toast").allTextContents();
  assert.ok(!texts.some((t) => t.includes("CAPABILITY_UNSUPPORTED")), texts.join("\n"));
});

test("the host's apps fill the quick launch; a picked package is staged and offered to the host", async (t) => {
  await page.getByTestId("nav-apps").click();
  await chooseHost();
  const tiles = page.getByTestId("app-tile");
  await tiles.first().waitFor();
  assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => e.dataset.package)), ["com.tavovm.remote.launcher", "com.android.settings"]);
  await saveScreenshot(page, "apps");
  // This host starts nothing: the refusal is shown as its message.
  await tiles.first().click();
  await toastWith(UNSUPPORTED).waitFor();

  if (!apk) return t.skip("aapt or android-framework-res not installed");
  await page.getByTestId("apps-package-file").setInputFiles(apk);
  // The job becomes an install only once every chunk was staged.
  await page.locator('[data-testid="job"][data-kind="install"][data-state="failed"]').waitFor();
  await toastWith(UNSUPPORTED).waitFor();
  assert.deepEqual(browser.problems, []);
});
