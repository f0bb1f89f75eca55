// A computer's sign-in link given to the real program: on its command line at start, and
// handed to the running program by a second start with the same data directory. Either way
// the page's code reader opens with the code filled in, and neither the cloud nor the
// computer hears of it until the user reads the code; the computer is signed in only after
// the user chose how and confirmed.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openPage, runAgain, saveScreenshot, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { cloudControl, signInOnPage, startTestCloud, writeCloudConfig } from "../browser/testCloud.mjs";

const EMAIL = "linked@example.test";
const PASSWORD = "Linked-Horse-9";
const NAME = "Link Owner";

const ctx = { cloud: null, config: null, dir: null, desktop: null, phone: null, browser: null };

before(async () => {
  const { bin } = testEnvironment();
  const cloudBin = process.env.TAVO_TEST_CLOUD_BIN;
  assert.ok(cloudBin, "TAVO_TEST_CLOUD_BIN names the test cloud program (ctest sets it)");
  ctx.dir = mkdtempSync(join(tmpdir(), "tavo-qr-link-"));
  ctx.cloud = await startTestCloud(cloudBin, ctx.dir, ["--account", `${EMAIL}:${PASSWORD}:${NAME}`]);
  ctx.config = writeCloudConfig(ctx.dir, ctx.cloud.info);
  // The computer that shows the code; nobody looks at its page.
  ctx.desktop = await startProgram({ bin, page: false, name: "qr-link-desktop", args: ["--cloud-config", ctx.config] });
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await ctx.phone?.stop().catch(() => {});
  await ctx.desktop?.stop().catch(() => {});
  await ctx.cloud?.stop();
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});


/// What the phone side told the cloud about QR codes: scans and confirmations (the
/// computer's own status polls are left out).
async function phoneQrRequests() {
  const { requests } = await cloudControl(ctx.cloud.info, "GET", "/requests");
  return requests.filter((r) => /^\/v1\/auth\/qr\/[^/]+\/(scan|confirm)\b/.test(r.target)).map((r) => `${r.method} ${r.target}`);
}

const desktopStatus = async (qrId) => (await ctx.desktop.invoke("poll_desktop_qr_login", { qrId })).status;

/// A fresh code from the computer, and a clean record at the cloud from here on.
async function newCode() {
  const start = await ctx.desktop.invoke("start_desktop_qr_login", { cloudUrl: null });
  assert.match(start.qr_uri, /^tavoremote:\/\/qrlogin\?/);
  await cloudControl(ctx.cloud.info, "POST", "/requests/clear", {});
  return start;
}

test("a link on the command line fills the code reader; nothing is read or confirmed before the user does it", async () => {
  const { bin, chromiumPath } = testEnvironment();
  const code = await newCode();
  ctx.phone = await startProgram({ bin, name: "qr-link-phone", args: ["--cloud-config", ctx.config, code.qr_uri] });
  ctx.browser = await openPage(ctx.phone.url, chromiumPath);
  const { page } = ctx.browser;
  await page.getByTestId("app-version").waitFor();

  // Signed out: the settings say to sign in first and show the link, as text only.
  const signInFirst = page.getByTestId("scan-link-sign-in-first");
  await signInFirst.waitFor();
  assert.equal(await page.getByTestId("scan-link-text").textContent(), code.qr_uri);
  assert.equal(await signInFirst.locator("a, img, script, iframe").count(), 0);
  // The page collected the waiting link once.
  assert.equal(await page.evaluate(() => window.__TAVO_SHELL__.invoke("take_pending_qr_login_uri", {})), null);

  await signInOnPage(page, { email: EMAIL, password: PASSWORD, openSettings: false });
  await page.getByTestId("account-name").filter({ hasText: NAME }).waitFor();

  // Signed in: the code reader holds the link, and says where it came from.
  await page.getByTestId("scan-link-opened").waitFor();
  assert.equal(await page.getByTestId("scan-code").inputValue(), code.qr_uri);
  assert.deepEqual(await phoneQrRequests(), []);
  assert.equal(await desktopStatus(code.qr_id), "pending");
  await saveScreenshot(page, "qr-link-filled");

  // Read: the computer is shown; still nothing confirmed until a trust mode is chosen.
  await page.getByTestId("scan-submit").click();
  await page.getByTestId("scan-confirm").waitFor({ timeout: 30_000 });
  await page.getByTestId("scan-own-cloud").waitFor();
  assert.equal(await page.getByTestId("scan-link-opened").count(), 0);
  assert.equal(await page.getByTestId("scan-confirm-submit").isDisabled(), true);
  assert.ok((await phoneQrRequests()).every((r) => r.includes("/scan")), "read only announces the scan");
  assert.notEqual(await desktopStatus(code.qr_id), "confirmed");

  await page.getByTestId("scan-trust-trusted").check();
  await page.getByTestId("scan-confirm-submit").click();
  await page.getByTestId("scan-confirm").waitFor({ state: "detached", timeout: 30_000 });
  const confirmed = await waitFor(async () => {
    const view = await ctx.desktop.invoke("poll_desktop_qr_login", { qrId: code.qr_id });
    return view.status === "confirmed" && view.session?.signed_in ? view : null;
  }, 30_000, "the computer signed in");
  assert.equal(confirmed.session.email, EMAIL);
  assert.equal(confirmed.session.trust_mode, "trusted");
  assert.deepEqual(ctx.browser.problems, []);
});

test("a link handed to the running program by a second start reaches the open page through its event", async () => {
  const { page } = ctx.browser;
  // The computer signed in by the first test shows a code again once signed out.
  await ctx.desktop.invoke("sign_out_account", {});
  const code = await newCode();
  await page.getByTestId("nav-devices").click();

  const second = await runAgain(testEnvironment().bin, ctx.phone.dataDir, [code.qr_uri]);
  assert.equal(second.code, 0, second.out);
  assert.match(second.out, /is already running \(data directory [^)]+\); it opens the sign-in link\. Its page has a fresh address:\n/);

  // The event opens the settings' code reader with the new code, read by nobody yet.
  await waitFor(async () => (await page.getByTestId("scan-code").inputValue({ timeout: 1_000 })) === code.qr_uri, 15_000, "the handed-over code in the reader");
  await page.getByTestId("scan-link-opened").waitFor();
  assert.deepEqual(await phoneQrRequests(), []);
  assert.equal(await desktopStatus(code.qr_id), "pending");
  // The running program keeps the link for a page that was not listening, once.
  const invoke = (command) => page.evaluate((c) => window.__TAVO_SHELL__.invoke(c, {}), command);
  assert.equal(await invoke("take_pending_qr_login_uri"), code.qr_uri);
  assert.equal(await invoke("take_pending_qr_login_uri"), null);
  await saveScreenshot(page, "qr-link-handed-over");
  assert.deepEqual(ctx.browser.problems, []);
});
