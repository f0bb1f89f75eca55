// A first start with no cloud configured, as a new user meets it: every call the page makes
// while it starts is answered, none refused (a refused call is a failed request in the
// browser's console), and the update check at the end of the start asks nothing.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, startProgram, testEnvironment } from "../browser/appHarness.mjs";

test("a start without a cloud makes no call the program refuses", async () => {
  const { bin, chromiumPath } = testEnvironment();
  const program = await startProgram({ bin, name: "first-start" });
  const browser = await openPage(program.url, chromiumPath).catch(async (e) => {
    await program.stop();
    throw e;
  });
  try {
    const { page } = browser;
    await page.getByTestId("app-version").waitFor();
    // The start again, watched from its first call (the page keeps its session).
    const refused = [];
    page.on("response", (r) => {
      if (r.url().includes("/__tavo/invoke/") && r.status() >= 400) refused.push(`${r.status()} ${new URL(r.url()).pathname}`);
    });
    // Only the reloaded page's check: the first load's may still be under way, and its
    // answer goes with its page.
    let reloaded = false;
    page.on("framenavigated", (frame) => {
      if (frame === page.mainFrame()) reloaded = true;
    });
    const checked = page.waitForResponse(
      (r) => reloaded && r.url().endsWith("/__tavo/invoke/check_app_update"),
      { timeout: 60_000 },
    );
    await page.reload();
    await page.getByTestId("app-version").waitFor();
    const check = await checked;
    assert.equal(check.status(), 200);
    assert.equal(await check.text(), "null");
    // The check is the start's last call: every call before it has been answered.
    assert.deepEqual(refused, []);
    assert.deepEqual(browser.problems, []);
  } finally {
    await browser.close();
    await program.stop();
  }
});
