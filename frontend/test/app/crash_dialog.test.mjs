// The crash dialog against real programs: a report an earlier run left behind is offered
// at start, a crash reported while the page runs opens it too, and the four actions do
// what they say. This build sends no reports, so sending fails visibly; the answer of a
// build that does is stood in for by answering the page's one request.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { saveScreenshot, scratch, startProgram, testEnvironment, waitFor } from "../browser/appHarness.mjs";
import { startPageHost } from "./pageHost.mjs";

const work = scratch("tavo-crash-test-");
const data = join(work.dir, "data");
let host;
let reportId;

before(async () => {
  const { bin, chromiumPath } = testEnvironment();
  mkdirSync(data, { mode: 0o700 });
  // An earlier run whose page failed fatally leaves its report for the next start.
  const earlier = await startProgram({ bin, dataDir: data, page: false, name: "earlier" });
  try {
    const report = await earlier.invoke("record_frontend_fatal_error", { errorSummary: "TypeError: the view exploded", backtrace: null });
    reportId = report.report_id;
  } finally {
    await earlier.stop();
  }
  host = await startPageHost({ bin, chromiumPath, dataDir: data, name: "crashed-before" });
});

after(async () => {
  if (host) await host.stop();
  work.remove();
});

test("a report pending at start is offered with its environment; sending without an official cloud fails with the reason", async () => {
  const { page } = host;
  const dialog = page.getByTestId("crash-dialog");
  await dialog.waitFor();
  assert.match(await page.getByTestId("crash-summary").textContent(), /the view exploded/);
  const env = await page.getByTestId("crash-env").textContent();
  assert.match(env, /System/);
  assert.match(env, /Architecture/);
  await page.getByTestId("crash-consent-env").check();
  await page.getByTestId("crash-note").fill("opened the settings");
  await saveScreenshot(page, "crash-dialog");
  await page.getByTestId("crash-submit").click();
  const message = page.getByTestId("crash-message");
  await message.filter({ hasText: "The report could not be sent" }).waitFor();
  // The native side's "CLOUD_NOT_CONFIGURED: ..." as the page's sentence for it.
  assert.match(await message.textContent(), /could not be sent: No cloud is configured for this program/);
  // Still offered: the user may dismiss it or try again.
  assert.equal(await dialog.isVisible(), true);
});

test("a sent report shows its id and fingerprint, then the dialog closes", async () => {
  const { page } = host;
  const sent = [];
  await page.route("**/__tavo/invoke/submit_anonymous_crash_report", (route) => {
    sent.push(JSON.parse(route.request().postData()));
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ accepted: true, crash_id: "crash-7f3a", fingerprint: "fp-91c2" }) });
  });
  await page.getByTestId("crash-submit-relaunch").click();
  await page.getByTestId("crash-message").filter({ hasText: "Report sent: crash-7f3a (fingerprint fp-91c2)" }).waitFor();
  await page.getByTestId("crash-dialog").waitFor({ state: "detached" });
  await page.unroute("**/__tavo/invoke/submit_anonymous_crash_report");
  assert.deepEqual(sent, [
    { reportId, consentedFields: ["environment", "user_note"], userNote: "opened the settings", relaunchAfter: true },
  ]);
});

test("the crash window offers the report alone, and dismissing removes it", async () => {
  const { page } = host;
  await page.goto(`${host.origin}/?view=crash`);
  await page.getByTestId("crash-dialog").waitFor();
  assert.equal(await page.getByTestId("nav-devices").count(), 0);
  await saveScreenshot(page, "crash-window");
  await page.getByTestId("crash-dismiss").click();
  await page.getByTestId("crash-dialog").waitFor({ state: "detached" });
  await waitFor(async () => (await host.invoke("get_pending_crash_report")) === null, 10_000, "report removed");
  await page.getByTestId("crash-none").waitFor();
});

test("a crash reported while the main window runs opens the dialog", async () => {
  const { page } = host;
  await page.goto(`${host.origin}/`);
  await page.getByTestId("app-version").waitFor();
  assert.equal(await page.getByTestId("crash-dialog").count(), 0);
  await host.invoke("record_frontend_fatal_error", { errorSummary: "RangeError: a second failure", backtrace: null });
  await page.getByTestId("crash-summary").filter({ hasText: "a second failure" }).waitFor();
  assert.deepEqual(host.browser.problems, []);
});
